import { namesVariable, statsFault } from './stats';
import { GroupBy, QelmiraQuery, QueryType } from './types';

/** What a query of one kind lacks or holds wrong before the backend could answer it; undefined when nothing. */
type Validation = (query: QelmiraQuery) => string | undefined;

/** Whose games a query reads: one player's characters, every member of a clan, or a list of players. */
export type Target = 'profile' | 'clan' | 'players';

export const TARGETS: Array<{ value: Target; label: string; description: string }> = [
  { value: 'profile', label: 'Player', description: 'one player, the characters chosen' },
  { value: 'clan', label: 'Clan', description: 'every character of every member of a clan' },
  { value: 'players', label: 'Players', description: 'every character of each player listed' },
];

export const MAX_PLAYERS = 100;

/** The target a query names; a query that names none yet is one of a player, as queries were at first. */
export function targetOf(query: QelmiraQuery): Target {
  return query.clan !== undefined ? 'clan' : query.players !== undefined ? 'players' : 'profile';
}

const DIGITS = /^\d+$/;

const TARGET_FAULTS: Record<Target, Validation> = {
  profile: ({ profile }) => {
    if (!profile?.membershipId) {
      return 'Choose a player';
    }
    return typeof profile.membershipType === 'number' || profile.membershipType ? undefined : 'Choose the platform';
  },
  clan: ({ clan, characters }) => {
    if (characters?.length) {
      return 'Characters belong to a player: a clan counts every character of its members';
    }
    const groupId = clan?.groupId ?? '';
    return DIGITS.test(groupId) || namesVariable(groupId) ? undefined : 'Choose a clan';
  },
  players: ({ players, characters }) => {
    if (characters?.length) {
      return 'Characters belong to a player: players count every character they have';
    }
    if (!players?.length) {
      return 'Choose players';
    }
    return players.length > MAX_PLAYERS ? `${players.length} players listed, at most ${MAX_PLAYERS} may be` : undefined;
  },
};

/** One target, and what it needs. */
const target: Validation = (query) => {
  const named = (['clan', 'players'] as const).filter((key) => query[key] !== undefined);
  if (named.length > 1 || (named.length === 1 && query.profile !== undefined)) {
    return `A query names one target, not ${[...(query.profile ? ['profile'] : []), ...named].join(' and ')}`;
  }
  return TARGET_FAULTS[targetOf(query)](query);
};

const stats: Validation = (query) => statsFault(query.stats ?? []);

export const GROUPS: Array<{ value: GroupBy; label: string; description: string }> = [
  { value: '', label: 'None', description: 'one series' },
  { value: 'mode', label: 'Mode', description: 'a series per activity mode' },
  { value: 'character', label: 'Character', description: 'a series per character' },
  { value: 'member', label: 'Member', description: 'a series per member: a clan or players only' },
];

const groupBy: Validation = (query) => {
  const group = query.groupBy ?? '';
  if (namesVariable(group)) {
    return undefined;
  }
  if (!GROUPS.some(({ value }) => value === group)) {
    return `"${group}" is no grouping`;
  }
  return group === 'member' && targetOf(query) === 'profile' ? 'Grouping by member needs a clan or players' : undefined;
};

function all(...validations: Validation[]): Validation {
  return (query) => validations.reduce<string | undefined>((fault, next) => fault ?? next(query), undefined);
}

/** The members a kind takes beside its target; the editor offers these and leaves out the others. */
export type KindMember = 'stats' | 'groupBy';

export interface QueryKind {
  value: Exclude<QueryType, ''>;
  label: string;
  takes: readonly KindMember[];
  validation: Validation;
}

/**
 * Each query kind ("queryType") with what it takes and needs before it is sent. A query saved
 * before there were kinds has none ("") and reads activities. A new kind adds its entry here.
 */
export const QUERY_KINDS: readonly QueryKind[] = [
  { value: 'activities', label: 'Activities', takes: ['stats'], validation: all(target, stats) },
  { value: 'statistics', label: 'Statistics over time', takes: ['stats', 'groupBy'], validation: all(target, stats, groupBy) },
  { value: 'fireteams', label: 'Fireteams', takes: [], validation: target },
];

const KINDS = new Map<string, QueryKind>([['', QUERY_KINDS[0]], ...QUERY_KINDS.map((kind) => [kind.value, kind] as const)]);

/** The kind a query is of; undefined for one this frontend does not know. */
export function kindOf(query: QelmiraQuery): QueryKind | undefined {
  return KINDS.get(query.queryType ?? '');
}

/** What keeps a query from being answered, for the editor to show; undefined when nothing does. */
export function queryFault(query: QelmiraQuery): string | undefined {
  return kindOf(query)?.validation(query);
}

/**
 * Whether a query is worth sending: one the editor has not filled in yet would only come back as
 * an error. A kind not listed here goes on as it is, for the backend to answer with its own error.
 */
export function isComplete(query: QelmiraQuery): boolean {
  return queryFault(query) === undefined;
}
