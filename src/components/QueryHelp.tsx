import React from 'react';

/** What each field of the query does, and what bounds the reading of the history. */
export function QueryHelp() {
  return (
    <div>
      <ul>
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
          <b>Activity mode</b>: only games of this mode; <b>All</b> reads every mode.
        </li>
      </ul>
      <p>
        Each character&apos;s history is read page by page, newest first, back to the start of the dashboard&apos;s
        time range and no further: a wider range reads more pages and takes longer. Only games inside the range
        become rows.
      </p>
    </div>
  );
}
