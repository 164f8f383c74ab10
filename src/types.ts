import { DataQuery, DataSourceApi, DataSourceJsonData, QueryEditorProps } from '@grafana/data';

/** A Bungie account: the membership type (platform) and the membership id in decimal text. */
export interface MembershipPair {
  membershipType: number;
  membershipId: string;
}

/** A number, or text naming a dashboard variable that stands for one ("$mode"). */
export type NumberOrVariable = number | string;

/** A profile as a query names it: either member may be a template variable. */
export interface ProfileRef {
  membershipType: NumberOrVariable;
  membershipId: string;
}

/**
 * The query model the backend decodes. Every member may name template variables ("$character");
 * they are interpolated before the query leaves the browser, so the backend sees only numbers and
 * ids.
 */
export interface QelmiraQuery extends DataQuery {
  characters?: string[];
  profile?: ProfileRef;
  activityMode?: NumberOrVariable;
}

/** Activity mode 0 asks the backend for every mode. */
export const ALL_ACTIVITY_MODES = 0;

export const DEFAULT_QUERY: Partial<QelmiraQuery> = {
  characters: [],
  activityMode: ALL_ACTIVITY_MODES,
};

/** What a query variable lists. A query saved without a kind lists characters. */
export type VariableQueryKind = 'characters' | 'modes';

export const VARIABLE_QUERY_KINDS: Array<{ value: VariableQueryKind; label: string; description: string }> = [
  { value: 'characters', label: 'Characters of a profile', description: 'text: the class, value: the character id' },
  { value: 'modes', label: 'Activity modes', description: 'text: the mode, value: its number; "All" is 0' },
];

/** A variable query: the characters of one profile, or the activity modes. */
export interface QelmiraVariableQuery extends DataQuery {
  kind?: VariableQueryKind;
  profile?: ProfileRef;
}

/** Plain settings. "historyCache" absent means on: the backend keeps what earlier queries walked. */
export interface QelmiraOptions extends DataSourceJsonData {
  historyCache?: boolean;
}

export interface QelmiraSecureJsonData {
  apiKey?: string;
}

/** One player of a search, reduced to what the editor shows and stores. */
export interface PlayerMatch {
  name: string;
  platform: string;
  profile: MembershipPair;
}

export interface CharacterItem {
  characterId: string;
  description: string;
}

export interface ActivityModeItem {
  value: number;
  label: string;
}

/** What the editors ask of the data source: the resource calls they make and the variables they offer. */
export interface QelmiraResources {
  searchPlayers(name: string): Promise<PlayerMatch[]>;
  listCharacters(profile: ProfileRef): Promise<CharacterItem[]>;
  listActivityModes(): Promise<ActivityModeItem[]>;
  variableNames(): string[];
}

/** What the player picker asks: the search, and the variables it offers in place of a player. */
export type PlayerSearch = Pick<QelmiraResources, 'searchPlayers' | 'variableNames'>;

/** An editor's props as Grafana passes them, the data source seen only through `Source`. */
export type EditorProps<Source, TVQuery extends DataQuery = QelmiraQuery> = Omit<
  QueryEditorProps<DataSourceApi<QelmiraQuery, QelmiraOptions>, QelmiraQuery, QelmiraOptions, TVQuery>,
  'datasource'
> & { datasource: Source };
