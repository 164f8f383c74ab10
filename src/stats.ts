// Bungie's stat ids with the names their columns and series take, as the backend names them. Any
// other id of the right form is accepted too and named by itself, since Bungie adds stats.

export const STAT_NAMES: ReadonlyArray<{ id: string; name: string }> = [
  { id: 'kills', name: 'Kills' },
  { id: 'deaths', name: 'Deaths' },
  { id: 'assists', name: 'Assists' },
  { id: 'opponentsDefeated', name: 'Opponents defeated' },
  { id: 'efficiency', name: 'Efficiency' },
  { id: 'killsDeathsRatio', name: 'K/D' },
  { id: 'killsDeathsAssists', name: 'KDA' },
  { id: 'score', name: 'Score' },
  { id: 'teamScore', name: 'Team score' },
  { id: 'averageScorePerKill', name: 'Score per kill' },
  { id: 'averageScorePerLife', name: 'Score per life' },
  { id: 'playerCount', name: 'Players' },
  { id: 'team', name: 'Team' },
  { id: 'completionReason', name: 'Completion reason' },
  { id: 'timePlayedSeconds', name: 'Time played (s)' },
  { id: 'startSeconds', name: 'Joined after (s)' },
  { id: 'activityDurationSeconds', name: 'Duration (s)' },
];

export const MAX_STATS = 32;

const STAT_ID = /^[A-Za-z][A-Za-z0-9]{0,63}$/;
const NAMES = new Map(STAT_NAMES.map(({ id, name }) => [id, name]));

export function statName(id: string): string {
  return NAMES.get(id) ?? id;
}

/**
 * Whether text names a dashboard variable ("$stats", "${stats}", "[[stats]]"), which only its
 * interpolation turns into what it stands for.
 */
export function namesVariable(text: string): boolean {
  return /\$\w|\$\{[^}]+\}|\[\[[^\]]+\]\]/.test(text);
}

/** What is wrong with a list of stats, or undefined; a variable is taken as it is, unexpanded. */
export function statsFault(stats: readonly string[]): string | undefined {
  const bad = stats.find((stat) => !namesVariable(stat) && !STAT_ID.test(stat));
  if (bad !== undefined) {
    return `"${bad}" is no stat id: a letter, then up to 63 letters and digits`;
  }
  if (stats.length > MAX_STATS) {
    return `${stats.length} stats asked, at most ${MAX_STATS} may be`;
  }
  const twice = stats.find((stat, index) => stats.indexOf(stat) !== index);
  return twice === undefined ? undefined : `the stat "${twice}" is asked twice`;
}
