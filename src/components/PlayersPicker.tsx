import { SelectableValue } from '@grafana/data';
import { InlineField, MultiSelect } from '@grafana/ui';
import React, { useState } from 'react';

import { MAX_PLAYERS } from '../queryKinds';
import { PlayerEntry, PlayerSearch } from '../types';
import { platformLabel } from './PlayerPicker';
import { searchSelectProps, useSearch } from './useSearch';

const LABEL_WIDTH = 16;

interface Props {
  datasource: PlayerSearch;
  idPrefix: string;
  players: PlayerEntry[];
  onChange: (players: PlayerEntry[]) => void;
}

// Options are told apart by text: a profile by "membershipType:membershipId", as a "Clan members"
// variable gives its members, a variable by its name.
function keyOf(entry: PlayerEntry): string {
  return typeof entry === 'string' ? entry : `${entry.membershipType}:${entry.membershipId}`;
}

/** Several players, each found by name, or a variable ("Clan members") that stands for several. */
export function PlayersPicker({ datasource, idPrefix, players, onChange }: Props) {
  // A saved query knows only the ids; a name is known once its player was picked here.
  const [names, setNames] = useState(new Map<string, string>());
  const search = useSearch((name) => datasource.searchPlayers(name), [datasource]);

  const matches = search.value ?? [];
  const known = new Map<string, PlayerEntry>([
    ...players.map((entry) => [keyOf(entry), entry] as const),
    ...matches.map(({ profile }) => [keyOf(profile), profile] as const),
  ]);
  const options: Array<SelectableValue<string>> = [
    ...matches.map(({ name, platform, profile }) => ({ label: name, description: platform, value: keyOf(profile) })),
    ...datasource.variableNames().map((name) => ({ label: name, value: name })),
  ];
  const chosen = players.map((entry) => ({
    label: typeof entry === 'string' ? entry : names.get(keyOf(entry)) ?? entry.membershipId,
    description: typeof entry === 'string' ? undefined : platformLabel(entry.membershipType),
    value: keyOf(entry),
  }));

  const onPick = (picked: Array<SelectableValue<string>>) => {
    const next = new Map(names);
    picked.forEach(({ value, label }) => value && label && !value.startsWith('$') && next.set(value, label));
    setNames(next);
    onChange(picked.flatMap(({ value }) => (value === undefined ? [] : [known.get(value) ?? value])));
  };

  const tooMany = players.length > MAX_PLAYERS;
  return (
    <InlineField
      label="Players"
      labelWidth={LABEL_WIDTH}
      htmlFor={`${idPrefix}-players`}
      tooltip={`Type a Bungie name to add a player, up to ${MAX_PLAYERS}; a "Clan members" variable stands for several`}
      invalid={Boolean(search.error) || tooMany}
      error={
        (search.error && `Player search failed: ${search.error}`) ||
        (tooMany ? `${players.length} players, at most ${MAX_PLAYERS}` : undefined)
      }
    >
      <MultiSelect
        inputId={`${idPrefix}-players`}
        width={40}
        options={options}
        value={chosen}
        onChange={onPick}
        {...searchSelectProps(search, 'No players found')}
      />
    </InlineField>
  );
}
