import React from 'react';

import { QueryKind } from '../queryKinds';

/** What a query of each kind answers with. */
const ANSWERS: Record<QueryKind['value'], React.ReactNode> = {
  activities: (
    <p>
      <b>Activities</b>: one row per game, newest first. Each stat asked becomes a column after the others, empty
      for a game that has no such value. A clan or players add the Member and Played with columns.
    </p>
  ),
  statistics: (
    <p>
      <b>Statistics over time</b>: one series per value in buckets of the panel&apos;s interval (from a minute to a
      week, aligned to UTC), empty buckets included: Games, Time played, Completions, Victories, then each stat
      asked. K/D, efficiency and KDA are worked out from the bucket&apos;s sums; other averages are the mean of its
      games; other stats are summed. <b>Group by</b> splits every series by mode, character or member, each
      labelled, as time series panels and alert rules read them.
    </p>
  ),
  fireteams: (
    <p>
      <b>Fireteams</b>: who played with whom, for the Node graph panel: a node per member who played in the range
      (games and hours played), an edge per pair who played together (games together).
    </p>
  ),
};

/** What each field of the query does, what the kind answers with, and what bounds the reading of the history. */
export function QueryHelp({ kind }: { kind: QueryKind['value'] }) {
  return (
    <div>
      {ANSWERS[kind]}
      <ul>
        <li>
          <b>Target</b>: one player, every member of a clan, or a list of players.
        </li>
        <li>
          <b>Player</b>: type a Bungie name and pick the player; or choose a variable that holds a membership id.
        </li>
        <li>
          <b>Platform</b>: the membership type, filled in with a picked player; choose it (or a variable) by hand
          when the player is a variable.
        </li>
        <li>
          <b>Characters</b>: whose games to read. Picking a player chooses all of its characters; remove the ones
          you do not want. With several, the result has a Character column.
        </li>
        <li>
          <b>Clan</b>: type the clan&apos;s name, or a player&apos;s name under <b>Clan of player</b> to take their clan.
          Every character of every member counts.
        </li>
        <li>
          <b>Players</b>: add players by name, up to 100, or a <b>Clan members</b> variable that stands for several.
        </li>
        <li>
          <b>Activity mode</b>: only games of this mode; <b>All</b> reads every mode.
        </li>
        {kind !== 'fireteams' && (
          <li>
            <b>Stats</b>: Bungie&apos;s stats by name; an id not listed may be typed in, and a variable may stand for
            several. At most 32.
          </li>
        )}
        {kind === 'statistics' && (
          <li>
            <b>Group by</b>: <b>None</b> for one series, or one per mode, character or member (a clan or players
            only).
          </li>
        )}
      </ul>
      <p>
        Each character&apos;s history is read page by page, newest first, back to the start of the dashboard&apos;s
        time range and no further: a wider range reads more pages and takes longer. Only games inside the range
        count.
      </p>
    </div>
  );
}
