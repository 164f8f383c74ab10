import { DataSourceInstanceSettings, MetricFindValue, ScopedVars } from '@grafana/data';
import { DataSourceWithBackend, getTemplateSrv, TemplateSrv } from '@grafana/runtime';

import { annotationSupport } from './annotations';
import { isComplete } from './queryKinds';
import { readActivityModes, readCharacters, readPlayerSearch } from './resources';
import {
  ActivityModeItem,
  CharacterItem,
  DEFAULT_QUERY,
  MembershipPair,
  NumberOrVariable,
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
    return {
      ...query,
      characters: this.interpolateCharacters(query.characters ?? [], scopedVars),
      ...(query.profile && { profile: this.interpolateProfile(query.profile, scopedVars) }),
      ...(query.activityMode !== undefined && { activityMode: this.interpolateNumber(query.activityMode, scopedVars) }),
    };
  }

  async searchPlayers(name: string): Promise<PlayerMatch[]> {
    return readPlayerSearch(await this.postResource('profile-search', { query: name }));
  }

  /** The profile may name template variables; the backend needs the numbers and id they stand for. */
  async listCharacters(profile: ProfileRef, scopedVars: ScopedVars = {}): Promise<CharacterItem[]> {
    const { membershipType, membershipId } = this.interpolateProfile(profile, scopedVars);
    if (typeof membershipType !== 'number') {
      throw new Error(`the platform "${membershipType}" is not a membership type number`);
    }
    const body: MembershipPair = { membershipType, membershipId };
    return readCharacters(await this.postResource('list-characters', body));
  }

  async listActivityModes(): Promise<ActivityModeItem[]> {
    return readActivityModes(await this.postResource('list-activity-modes', {}));
  }

  async metricFindQuery(query: QelmiraVariableQuery, options?: { scopedVars?: ScopedVars }): Promise<MetricFindValue[]> {
    if (query.kind === 'modes') {
      const modes = await this.listActivityModes();
      return modes.map(({ value, label }) => ({ text: label, value: String(value) }));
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
    const text = this.templateSrv.replace(value, scopedVars).trim();
    return /^-?\d+$/.test(text) && Number.isSafeInteger(Number(text)) ? Number(text) : text;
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
