import { DataQuery, DataSourceJsonData } from '@grafana/data';

/** A Bungie account: the membership type (platform) and the membership id in decimal text. */
export interface MembershipPair {
  membershipType: number;
  membershipId: string;
}

/**
 * The query model the backend decodes. Character ids and the membership id may be template
 * variables ("$character"); they are interpolated before the query leaves the browser.
 */
export interface QelmiraQuery extends DataQuery {
  characters?: string[];
  profile?: MembershipPair;
  activityMode?: number;
}

/** Activity mode 0 asks the backend for every mode. */
export const ALL_ACTIVITY_MODES = 0;

export const DEFAULT_QUERY: Partial<QelmiraQuery> = {
  characters: [],
  activityMode: ALL_ACTIVITY_MODES,
};

/** A variable query lists the characters of one profile. */
export interface CharacterVariableQuery extends DataQuery {
  profile?: MembershipPair;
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
