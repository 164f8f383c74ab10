// Readers of the resource replies. The player search reply comes from an outside service and is
// passed through by the backend unexamined, so every reader here takes `unknown` and keeps only
// the well-formed entries instead of trusting the shape.
import { ActivityModeItem, ALL_ACTIVITY_MODES, CharacterItem, ClanItem, ClanMember, MembershipPair, PlayerMatch } from './types';

const PLATFORM_NAMES: Record<number, string> = {
  1: 'Xbox',
  2: 'PlayStation',
  3: 'Steam',
  4: 'Battle.net',
  5: 'Stadia',
  6: 'Epic Games',
  10: 'Demon',
  254: 'Bungie.net',
};

export function platformName(membershipType: number): string {
  return PLATFORM_NAMES[membershipType] ?? `Platform ${membershipType}`;
}

export class UnexpectedReplyError extends Error {}

type JsonObject = Record<string, unknown>;

function isObject(value: unknown): value is JsonObject {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function asArray(reply: unknown, what: string): unknown[] {
  if (Array.isArray(reply)) {
    return reply;
  }
  // A service that answers with an error page or `null` is reported, not shown as "no results".
  throw new UnexpectedReplyError(`unexpected reply to ${what}`);
}

function text(value: unknown): string | undefined {
  return typeof value === 'string' && value !== '' ? value : undefined;
}

function membershipPair(value: unknown): MembershipPair | undefined {
  if (!isObject(value)) {
    return undefined;
  }
  const { membershipType, membershipId } = value;
  if (typeof membershipType !== 'number' || !Number.isInteger(membershipType) || membershipType === 0) {
    return undefined;
  }
  // Ids are 64-bit and travel as text; a JSON number would already have lost digits.
  const id = text(membershipId);
  return id ? { membershipType, membershipId: id } : undefined;
}

/**
 * Players from a player-search reply. An account with cross save active plays under the
 * override membership, which is the one whose history Bungie's API serves.
 */
export function readPlayerSearch(reply: unknown): PlayerMatch[] {
  const players: PlayerMatch[] = [];
  for (const entry of asArray(reply, 'the player search')) {
    const own = membershipPair(entry);
    if (!own || !isObject(entry)) {
      continue;
    }
    const profile = membershipPair(entry.crossSaveOverride) ?? own;
    const name = text(entry.bungieName) ?? text(entry.displayName) ?? profile.membershipId;
    players.push({ name, platform: platformName(profile.membershipType), profile });
  }
  return players;
}

export function readCharacters(reply: unknown): CharacterItem[] {
  return asArray(reply, 'the character list').flatMap((entry) => {
    const characterId = isObject(entry) ? text(entry.characterId) : undefined;
    if (!characterId || !isObject(entry)) {
      return [];
    }
    return [{ characterId, description: text(entry.description) ?? characterId }];
  });
}

/**
 * Activity modes for a picker: "All" first, then by label, one entry per mode value. The backend
 * lists every cached definition, so several definitions may share a value.
 */
export function readActivityModes(reply: unknown): ActivityModeItem[] {
  const rows = asArray(reply, 'the activity mode list').flatMap((entry) => {
    if (!isObject(entry) || typeof entry.value !== 'number' || !Number.isInteger(entry.value)) {
      return [];
    }
    return [{ value: entry.value, label: text(entry.label) ?? `Mode ${entry.value}` }];
  });
  rows.sort((a, b) => a.label.localeCompare(b.label));
  const seen = new Set<number>([ALL_ACTIVITY_MODES]);
  const modes: ActivityModeItem[] = [{ value: ALL_ACTIVITY_MODES, label: 'All' }];
  for (const row of rows) {
    if (!seen.has(row.value)) {
      seen.add(row.value);
      modes.push(row);
    }
  }
  return modes;
}

/** Clans of a clan search or of a player: those with a group id in digits; the name falls back to the id. */
export function readClans(reply: unknown): ClanItem[] {
  return asArray(reply, 'the clan list').flatMap((entry) => {
    const groupId = isObject(entry) ? text(entry.groupId) : undefined;
    if (!groupId || !/^\d+$/.test(groupId) || !isObject(entry)) {
      return [];
    }
    const memberCount = typeof entry.memberCount === 'number' ? entry.memberCount : 0;
    return [{ groupId, name: text(entry.name) ?? groupId, callsign: text(entry.callsign) ?? '', memberCount }];
  });
}

/** Members of a clan: those naming a usable profile; the name falls back to the id. */
export function readClanMembers(reply: unknown): ClanMember[] {
  return asArray(reply, 'the clan members').flatMap((entry) => {
    const profile = membershipPair(entry);
    if (!profile || !isObject(entry)) {
      return [];
    }
    return [{ name: text(entry.name) ?? profile.membershipId, profile }];
  });
}
