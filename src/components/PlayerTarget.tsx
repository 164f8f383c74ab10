import { SelectableValue } from '@grafana/data';
import { InlineField, MultiSelect } from '@grafana/ui';
import React, { useEffect, useState } from 'react';

import { NumberOrVariable, ProfileRef, QelmiraResources } from '../types';
import { PlayerPicker } from './PlayerPicker';
import { useResource } from './useResource';

const LABEL_WIDTH = 16;

/** The target of one player: the profile and its characters, always written together. */
export interface PlayerChoice {
  characters: string[];
  profile?: ProfileRef;
}

interface Props extends PlayerChoice {
  datasource: Pick<QelmiraResources, 'searchPlayers' | 'listCharacters' | 'variableNames'>;
  idPrefix: string;
  onChange: (choice: PlayerChoice) => void;
}

function profileKey(membershipType: NumberOrVariable, membershipId: string): string {
  return `${membershipType}/${membershipId}`;
}

/** One player, found by name or given by variables, and the characters of theirs to read. */
export function PlayerTarget({ datasource, idPrefix, profile, characters: chosen, onChange }: Props) {
  const { membershipType, membershipId } = profile ?? { membershipType: 0, membershipId: '' };
  // The list remembers whose it is: a reply still showing the previous player must not be taken
  // for the characters of the one just picked.
  const characters = useResource(
    () =>
      membershipId
        ? datasource
            .listCharacters({ membershipType, membershipId })
            .then((list) => ({ of: profileKey(membershipType, membershipId), list }))
        : undefined,
    [datasource, membershipType, membershipId]
  );

  // A player just picked from the search starts with all of its characters chosen.
  const [chooseAllOf, setChooseAllOf] = useState<string>();
  useEffect(() => {
    if (chooseAllOf !== undefined && characters.value?.of === chooseAllOf) {
      setChooseAllOf(undefined);
      onChange({ characters: characters.value.list.map(({ characterId }) => characterId), profile });
    }
    // `onChange` is made anew on every render; what matters is the list and the pending choice.
  }, [characters.value, chooseAllOf]);

  const characterList = characters.value?.list ?? [];
  const characterLabels = new Map(characterList.map((c) => [c.characterId, c.description]));
  const characterOptions: Array<SelectableValue<string>> = [
    ...characterList.map(({ characterId, description }) => ({
      label: description,
      description: characterId,
      value: characterId,
    })),
    ...datasource.variableNames().map((name) => ({ label: name, value: name })),
  ];

  const onProfile = (next: ProfileRef, found: boolean) => {
    // The characters of one profile mean nothing for another.
    const samePlayer = next.membershipId === membershipId;
    setChooseAllOf(found && !samePlayer ? profileKey(next.membershipType, next.membershipId) : undefined);
    onChange({ characters: samePlayer ? chosen : [], profile: next });
  };

  return (
    <>
      <PlayerPicker datasource={datasource} idPrefix={idPrefix} profile={profile} onChange={onProfile} />
      <InlineField
        label="Characters"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-characters`}
        tooltip="All of a picked player's characters to begin with; a variable may stand for one or several"
        invalid={Boolean(characters.error)}
        error={characters.error && `Unable to list the characters: ${characters.error}`}
      >
        <MultiSelect
          inputId={`${idPrefix}-characters`}
          width={40}
          options={characterOptions}
          value={chosen.map((id) => ({ label: characterLabels.get(id) ?? id, value: id }))}
          onChange={(picked: Array<SelectableValue<string>>) =>
            onChange({ characters: picked.flatMap(({ value }) => (value ? [value] : [])), profile })
          }
          allowCustomValue
          isLoading={characters.loading}
          placeholder={membershipId ? 'Choose characters' : 'Choose a player first'}
          noOptionsMessage={membershipId ? 'No characters' : 'Choose a player first'}
        />
      </InlineField>
    </>
  );
}
