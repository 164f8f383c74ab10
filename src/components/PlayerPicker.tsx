import { SelectableValue } from '@grafana/data';
import { InlineField, Select } from '@grafana/ui';
import React, { useState } from 'react';

import { platformName } from '../resources';
import { NumberOrVariable, PlayerMatch, PlayerSearch, ProfileRef } from '../types';
import { searchSelectProps, useSearch } from './useSearch';

const LABEL_WIDTH = 16;
const PLATFORMS = [1, 2, 3, 4, 5, 6, 10, 254];

interface Props {
  datasource: PlayerSearch;
  /** Distinguishes the ids of the inputs when several editors share a page. */
  idPrefix: string;
  profile?: ProfileRef;
  /** `found` tells a player picked from the search from a variable or a platform chosen by hand. */
  onChange: (profile: ProfileRef, found: boolean) => void;
}

export function platformLabel(membershipType: NumberOrVariable): string {
  return typeof membershipType === 'number' ? platformName(membershipType) : membershipType;
}

// A saved profile of a platform this editor does not list (or a variable) still shows as chosen.
function platformsWith(variables: string[], membershipType?: NumberOrVariable): NumberOrVariable[] {
  const listed: NumberOrVariable[] = [...PLATFORMS, ...variables];
  return membershipType && !listed.includes(membershipType) ? [...listed, membershipType] : listed;
}

/** Players of a search as options: the name, the platform beside it. */
export function playerMatchOptions(matches: PlayerMatch[] = []): Array<SelectableValue<PlayerMatch>> {
  return matches.map((match) => ({ label: match.name, description: match.platform, value: match }));
}

/**
 * Finds a player by name and yields the profile to query. The membership id may instead be a
 * dashboard variable; the platform then has to be chosen by hand.
 */
export function PlayerPicker({ datasource, idPrefix, profile, onChange }: Props) {
  // A saved query knows only the ids; the name is known once a player was picked here.
  const [pickedName, setPickedName] = useState<string>();
  const search = useSearch((name) => datasource.searchPlayers(name), [datasource]);

  const playerOptions: Array<SelectableValue<PlayerMatch | string>> = [
    ...playerMatchOptions(search.value),
    ...datasource.variableNames().map((name) => ({ label: name, value: name })),
  ];

  const current: SelectableValue<PlayerMatch | string> | null = profile?.membershipId
    ? {
        label: pickedName ?? profile.membershipId,
        description: profile.membershipType ? platformLabel(profile.membershipType) : undefined,
        value: profile.membershipId,
      }
    : null;

  const onPick = ({ value }: SelectableValue<PlayerMatch | string>) => {
    if (typeof value === 'string') {
      setPickedName(undefined);
      onChange({ membershipType: profile?.membershipType ?? 0, membershipId: value }, false);
    } else if (value) {
      setPickedName(value.name);
      onChange(value.profile, true);
    }
  };

  return (
    <>
      <InlineField
        label="Player"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-player`}
        tooltip="Type a Bungie name to search for the player"
        invalid={Boolean(search.error)}
        error={search.error && `Player search failed: ${search.error}`}
      >
        <Select
          inputId={`${idPrefix}-player`}
          width={40}
          options={playerOptions}
          value={current}
          onChange={onPick}
          {...searchSelectProps(search, 'No players found')}
        />
      </InlineField>
      <InlineField
        label="Platform"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-platform`}
        tooltip="The membership type; a variable may stand for it"
      >
        <Select
          inputId={`${idPrefix}-platform`}
          width={20}
          options={platformsWith(datasource.variableNames(), profile?.membershipType).map((value) => ({
            label: platformLabel(value),
            value,
          }))}
          value={profile?.membershipType || null}
          onChange={({ value }) =>
            value !== undefined &&
            onChange({ membershipType: value, membershipId: profile?.membershipId ?? '' }, false)
          }
          placeholder="Chosen with the player"
        />
      </InlineField>
    </>
  );
}
