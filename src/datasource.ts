import { DataSourceInstanceSettings, MetricFindValue, ScopedVars } from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { readActivityModes, readCharacters, readPlayerSearch } from './resources';
import {
  ActivityModeItem,
  CharacterItem,
  CharacterVariableQuery,
  DEFAULT_QUERY,
  MembershipPair,
  PlayerMatch,
  QelmiraOptions,
  QelmiraQuery,
} from './types';
import { CharacterVariableSupport } from './variables';

export class DataSource extends DataSourceWithBackend<QelmiraQuery, QelmiraOptions> {
  constructor(
    instanceSettings: DataSourceInstanceSettings<QelmiraOptions>,
    private readonly templateSrv: TemplateSrv = getTemplateSrv()
  ) {
    super(instanceSettings);
    this.variables = new CharacterVariableSupport(this);
  }

  getDefaultQuery(): Partial<QelmiraQuery> {
    return DEFAULT_QUERY;
  }

  /** A query without a profile would only come back as an error: the editor has not been used yet. */
  filterQuery(query: QelmiraQuery): boolean {
    return !query.hide && Boolean(query.profile?.membershipId);
  }

  applyTemplateVariables(query: QelmiraQuery, scopedVars: ScopedVars): QelmiraQuery {
    return {
      ...query,
      characters: this.interpolateCharacters(query.characters ?? [], scopedVars),
      ...(query.profile && { profile: this.interpolateProfile(query.profile, scopedVars) }),
    };
  }

  async searchPlayers(name: string): Promise<PlayerMatch[]> {
    return readPlayerSearch(await this.postResource('profile-search', { query: name }));
  }

  /** The profile may name a template variable; the backend needs the id it stands for. */
  async listCharacters(profile: MembershipPair, scopedVars: ScopedVars = {}): Promise<CharacterItem[]> {
    const { membershipType, membershipId } = this.interpolateProfile(profile, scopedVars);
    return readCharacters(await this.postResource('list-characters', { membershipType, membershipId }));
  }

  async listActivityModes(): Promise<ActivityModeItem[]> {
    return readActivityModes(await this.postResource('list-activity-modes', {}));
  }

  async metricFindQuery(
    query: CharacterVariableQuery,
    options?: { scopedVars?: ScopedVars }
  ): Promise<MetricFindValue[]> {
    if (!query.profile?.membershipId) {
      return [];
    }
    const characters = await this.listCharacters(query.profile, options?.scopedVars);
    return characters.map(({ characterId, description }) => ({ text: description, value: characterId }));
  }

  /** Names of the dashboard's variables, as the editors offer them in place of an id. */
  variableNames(): string[] {
    return this.templateSrv.getVariables().map(({ name }) => `$${name}`);
  }

  private interpolateProfile(profile: MembershipPair, scopedVars: ScopedVars): MembershipPair {
    return { ...profile, membershipId: this.templateSrv.replace(profile.membershipId, scopedVars) };
  }

  // A multi-value variable stands for several characters: "csv" joins them with commas, which
  // character ids (decimal digits) never contain.
  private interpolateCharacters(characters: string[], scopedVars: ScopedVars): string[] {
    return characters.flatMap((character) =>
      this.templateSrv
        .replace(character, scopedVars, 'csv')
        .split(',')
        .map((id) => id.trim())
        .filter((id) => id !== '')
    );
  }
}
