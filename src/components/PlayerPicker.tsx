import { SelectableValue } from '@grafana/data';
import { InlineField, Select } from '@grafana/ui';
import React, { useEffect, useState } from 'react';

import { platformName } from '../resources';
import { NumberOrVariable, PlayerMatch, PlayerSearch, ProfileRef } from '../types';
import { useResource } from './useResource';

export const SEARCH_DEBOUNCE_MS = 300;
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

function platformLabel(membershipType: NumberOrVariable): string {
  return typeof membershipType === 'number' ? platformName(membershipType) : membershipType;
}

// A saved profile of a platform this editor does not list (or a variable) still shows as chosen.
function platformsWith(variables: string[], membershipType?: NumberOrVariable): NumberOrVariable[] {
  const listed: NumberOrVariable[] = [...PLATFORMS, ...variables];
  return membershipType && !listed.includes(membershipType) ? [...listed, membershipType] : listed;
}

function useDebounced(value: string, delayMs: number): string {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), delayMs);
    return () => clearTimeout(timer);
  }, [value, delayMs]);
  return settled;
}

/**
 * Finds a player by name and yields the profile to query. The membership id may instead be a
 * dashboard variable; the platform then has to be chosen by hand.
 */
export function PlayerPicker({ datasource, idPrefix, profile, onChange }: Props) {
  const [typed, setTyped] = useState('');
  // A saved query knows only the ids; the name is known once a player was picked here.
  const [pickedName, setPickedName] = useState<string>();
  const searchName = useDebounced(typed.trim(), SEARCH_DEBOUNCE_MS);
  const search = useResource(
    () => (searchName === '' ? undefined : datasource.searchPlayers(searchName)),
    [datasource, searchName]
  );

  const playerOptions: Array<SelectableValue<PlayerMatch | string>> = [
    ...(searchName === '' ? [] : search.value ?? []).map((match) => ({
      label: match.name,
      description: match.platform,
      value: match,
    })),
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

  const searchDone = searchName !== '' && !search.loading;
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
          onInputChange={(value, { action }) => {
            if (action === 'input-change') {
              setTyped(value);
            }
          }}
          // The service already matched the name; its matches need not contain the typed text.
          filterOption={() => true}
          isLoading={search.loading}
          placeholder="Search by name"
          noOptionsMessage={searchDone ? 'No players found' : 'Type a name to search'}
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
