import { QelmiraQuery } from './types';

/** Whether a query of one kind holds what the backend needs to answer it. */
type Validation = (query: QelmiraQuery) => boolean;

/** The activity history of one profile: its platform and id, each a value or a variable. */
const activityHistory: Validation = ({ profile }) =>
  profile !== undefined &&
  (typeof profile.membershipType === 'number' || Boolean(profile.membershipType)) &&
  Boolean(profile.membershipId);

/**
 * Each query kind ("queryType") with what it needs before it is sent. A query saved before there
 * were kinds has none ("") and is an activity history. A new kind adds its entry here.
 */
const QUERY_KINDS = new Map<string, Validation>([
  ['', activityHistory],
  ['activities', activityHistory],
]);

/**
 * Whether a query is worth sending: one the editor has not filled in yet would only come back as
 * an error. A kind not listed here goes on as it is, for the backend to answer with its own error.
 */
export function isComplete(query: QelmiraQuery): boolean {
  const validation = QUERY_KINDS.get(query.queryType ?? '');
  return validation === undefined || validation(query);
}
