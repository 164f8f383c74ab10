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

/** A clan by its group id in decimal text, or a variable that stands for one. */
export interface ClanRef {
  groupId: string;
}

/**
 * One entry of a "players" list: a profile, or text naming a variable whose values are
 * "membershipType:membershipId" (a "Clan members" variable), each standing for one player.
 */
export type PlayerEntry = ProfileRef | string;

/** What a query reads ("queryType"); a query saved before there were kinds has none. */
export type QueryType = '' | 'activities' | 'statistics' | 'fireteams';

/** How a statistics query splits its series; "member" needs a clan or players as target. */
export type GroupBy = '' | 'mode' | 'character' | 'member';

/**
 * The query model the backend decodes. Every member may name template variables ("$character");
 * they are interpolated before the query leaves the browser, so the backend sees only numbers and
 * ids. A query names one target: "profile" (with its "characters"), "clan" or "players". Its kind
 * is DataQuery's "queryType", a QueryType or another kind for the backend to refuse.
 */
export interface QelmiraQuery extends DataQuery {
  characters?: string[];
  profile?: ProfileRef;
  activityMode?: NumberOrVariable;
  /** Bungie stat ids, each becoming a column or a series; a multi-value variable may stand for several. */
  stats?: string[];
  groupBy?: GroupBy | string;
  clan?: ClanRef;
  players?: PlayerEntry[];
}

/** Activity mode 0 asks the backend for every mode. */
export const ALL_ACTIVITY_MODES = 0;

export const DEFAULT_QUERY: Partial<QelmiraQuery> = {
  characters: [],
  activityMode: ALL_ACTIVITY_MODES,
};

/** What a query variable lists. A query saved without a kind lists characters. */
export type VariableQueryKind = 'characters' | 'modes' | 'clanMembers';

export const VARIABLE_QUERY_KINDS: Array<{ value: VariableQueryKind; label: string; description: string }> = [
  { value: 'characters', label: 'Characters of a profile', description: 'text: the class, value: the character id' },
  { value: 'modes', label: 'Activity modes', description: 'text: the mode, value: its number; "All" is 0' },
  {
    value: 'clanMembers',
    label: 'Clan members',
    description: 'text: the Bungie name, value: membershipType:membershipId, usable as the players of a query',
  },
];

/** A variable query: the characters of one profile, the activity modes, or a clan's members. */
export interface QelmiraVariableQuery extends DataQuery {
  kind?: VariableQueryKind;
  profile?: ProfileRef;
  clan?: ClanRef;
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

/** A clan as the clan search and a player's clans list it. */
export interface ClanItem {
  groupId: string;
  name: string;
  callsign: string;
  memberCount: number;
}

/** One member of a clan, as the "Clan members" variable lists them. */
export interface ClanMember {
  name: string;
  profile: MembershipPair;
}

/** What the editors ask of the data source: the resource calls they make and the variables they offer. */
export interface QelmiraResources {
  searchPlayers(name: string): Promise<PlayerMatch[]>;
  listCharacters(profile: ProfileRef): Promise<CharacterItem[]>;
  listActivityModes(): Promise<ActivityModeItem[]>;
  searchClans(name: string): Promise<ClanItem[]>;
  listPlayerClans(profile: ProfileRef): Promise<ClanItem[]>;
  variableNames(): string[];
}

/** What the player picker asks: the search, and the variables it offers in place of a player. */
export type PlayerSearch = Pick<QelmiraResources, 'searchPlayers' | 'variableNames'>;

/** What the clan picker asks: clans by name, the clans of a player found by name, and the variables. */
export type ClanSearch = Pick<QelmiraResources, 'searchClans' | 'listPlayerClans'> & PlayerSearch;

/** An editor's props as Grafana passes them, the data source seen only through `Source`. */
export type EditorProps<Source, TVQuery extends DataQuery = QelmiraQuery> = Omit<
  QueryEditorProps<DataSourceApi<QelmiraQuery, QelmiraOptions>, QelmiraQuery, QelmiraOptions, TVQuery>,
  'datasource'
> & { datasource: Source };
