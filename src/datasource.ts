import { DataSourceInstanceSettings, MetricFindValue, ScopedVars } from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { annotationSupport } from './annotations';
import { isComplete } from './queryKinds';
import { readActivityModes, readCharacters, readClanMembers, readClans, readPlayerSearch } from './resources';
import {
  ActivityModeItem,
  CharacterItem,
  ClanItem,
  ClanMember,
  DEFAULT_QUERY,
  MembershipPair,
  NumberOrVariable,
  PlayerEntry,
  PlayerMatch,
  ProfileRef,
  QelmiraOptions,
  QelmiraQuery,
  QelmiraResources,
  QelmiraVariableQuery,
} from './types';
import { QelmiraVariableSupport } from './variables';

export class DataSource extends DataSourceWithBackend<QelmiraQuery, QelmiraOptions> implements QelmiraResources {
  constructor(
    instanceSettings: DataSourceInstanceSettings<QelmiraOptions>,
    private readonly templateSrv: TemplateSrv = getTemplateSrv()
  ) {
    super(instanceSettings);
    this.variables = new QelmiraVariableSupport(this);
    this.annotations = annotationSupport;
  }

  getDefaultQuery(): Partial<QelmiraQuery> {
    return DEFAULT_QUERY;
  }

  /** Hidden queries stay home, and so do those their kind would only answer with an error. */
  filterQuery(query: QelmiraQuery): boolean {
    return !query.hide && isComplete(query);
  }

  /** Panel and annotation queries both pass here on their way to the backend. */
  applyTemplateVariables(query: QelmiraQuery, scopedVars: ScopedVars): QelmiraQuery {
    const roster = query.clan !== undefined || query.players !== undefined;
    return {
      ...query,
      // A player's query always names its characters, none meaning all; a roster's has none.
      ...((query.characters !== undefined || !roster) && {
        characters: this.expand(query.characters ?? [], scopedVars),
      }),
      ...(query.profile && { profile: this.interpolateProfile(query.profile, scopedVars) }),
      ...(query.activityMode !== undefined && { activityMode: this.interpolateNumber(query.activityMode, scopedVars) }),
      // A stat that two variables (or a variable and the list) both name is asked once.
      ...(query.stats && { stats: [...new Set(this.expand(query.stats, scopedVars))] }),
      ...(query.groupBy !== undefined && { groupBy: this.templateSrv.replace(query.groupBy, scopedVars) }),
      ...(query.clan && { clan: { groupId: this.templateSrv.replace(query.clan.groupId, scopedVars).trim() } }),
      ...(query.players && { players: this.interpolatePlayers(query.players, scopedVars) }),
    };
  }

  async searchPlayers(name: string): Promise<PlayerMatch[]> {
    return readPlayerSearch(await this.postResource('profile-search', { query: name }));
  }

  async listCharacters(profile: ProfileRef, scopedVars: ScopedVars = {}): Promise<CharacterItem[]> {
    return readCharacters(await this.postResource('list-characters', this.membershipPair(profile, scopedVars)));
  }

  async listActivityModes(): Promise<ActivityModeItem[]> {
    return readActivityModes(await this.postResource('list-activity-modes', {}));
  }

  async searchClans(name: string): Promise<ClanItem[]> {
    return readClans(await this.postResource('clan-search', { query: name }));
  }

  async listPlayerClans(profile: ProfileRef, scopedVars: ScopedVars = {}): Promise<ClanItem[]> {
    return readClans(await this.postResource('player-clan', this.membershipPair(profile, scopedVars)));
  }

  async listClanMembers(groupId: string, scopedVars: ScopedVars = {}): Promise<ClanMember[]> {
    const id = this.templateSrv.replace(groupId, scopedVars).trim();
    if (!/^\d+$/.test(id)) {
      throw new Error(`the clan "${id}" is not a group id`);
    }
    return readClanMembers(await this.postResource('clan-members', { groupId: id }));
  }

  async metricFindQuery(query: QelmiraVariableQuery, options?: { scopedVars?: ScopedVars }): Promise<MetricFindValue[]> {
    if (query.kind === 'modes') {
      const modes = await this.listActivityModes();
      return modes.map(({ value, label }) => ({ text: label, value: String(value) }));
    }
    if (query.kind === 'clanMembers') {
      if (!query.clan?.groupId) {
        return [];
      }
      const members = await this.listClanMembers(query.clan.groupId, options?.scopedVars);
      return members.map(({ name, profile }) => ({ text: name, value: memberValue(profile) }));
    }
    if (!query.profile?.membershipId) {
      return [];
    }
    const characters = await this.listCharacters(query.profile, options?.scopedVars);
    return characters.map(({ characterId, description }) => ({ text: description, value: characterId }));
  }

  /** Names of the dashboard's variables, as the editors offer them in place of an id or a number. */
  variableNames(): string[] {
    return this.templateSrv.getVariables().map(({ name }) => `$${name}`);
  }

  /** The profile may name template variables; the backend needs the numbers and id they stand for. */
  private membershipPair(profile: ProfileRef, scopedVars: ScopedVars): MembershipPair {
    const { membershipType, membershipId } = this.interpolateProfile(profile, scopedVars);
    if (typeof membershipType !== 'number') {
      throw new Error(`the platform "${membershipType}" is not a membership type number`);
    }
    return { membershipType, membershipId };
  }

  private interpolateProfile(profile: ProfileRef, scopedVars: ScopedVars): ProfileRef {
    return {
      membershipType: this.interpolateNumber(profile.membershipType, scopedVars),
      membershipId: this.templateSrv.replace(profile.membershipId, scopedVars),
    };
  }

  // Text that is no integer after interpolation goes on as text: the backend then names the member
  // it could not read, which tells the author more than a query silently left out.
  private interpolateNumber(value: NumberOrVariable, scopedVars: ScopedVars): NumberOrVariable {
    if (typeof value === 'number') {
      return value;
    }
    return numberOrText(this.templateSrv.replace(value, scopedVars));
  }

  // A multi-value variable stands for several entries: "csv" joins them with commas, which
  // character ids, stat ids and "Clan members" values never contain.
  private expand(entries: string[], scopedVars: ScopedVars): string[] {
    return entries.flatMap((entry) =>
      this.templateSrv
        .replace(entry, scopedVars, 'csv')
        .split(',')
        .map((part) => part.trim())
        .filter((part) => part !== '')
    );
  }

  // A variable among the players stands for members as "Clan members" lists them.
  private interpolatePlayers(players: PlayerEntry[], scopedVars: ScopedVars): ProfileRef[] {
    return players.flatMap((entry) =>
      typeof entry === 'string'
        ? this.expand([entry], scopedVars).map(memberProfile)
        : [this.interpolateProfile(entry, scopedVars)]
    );
  }
}

function numberOrText(value: string): NumberOrVariable {
  const text = value.trim();
  return /^-?\d+$/.test(text) && Number.isSafeInteger(Number(text)) ? Number(text) : text;
}

/** The value a "Clan members" variable gives a member. */
export function memberValue({ membershipType, membershipId }: MembershipPair): string {
  return `${membershipType}:${membershipId}`;
}

// Text that is no "membershipType:membershipId" goes on as the id, for the backend to name.
function memberProfile(value: string): ProfileRef {
  const colon = value.indexOf(':');
  return colon < 0
    ? { membershipType: '', membershipId: value }
    : { membershipType: numberOrText(value.slice(0, colon)), membershipId: value.slice(colon + 1).trim() };
}
