import { SelectableValue } from '@grafana/data';
import { Collapse, InlineField, MultiSelect, Select } from '@grafana/ui';
import React, { useEffect, useState } from 'react';

import { ALL_ACTIVITY_MODES, EditorProps, NumberOrVariable, ProfileRef, QelmiraQuery, QelmiraResources } from '../types';
import { PlayerPicker } from './PlayerPicker';
import { QueryHelp } from './QueryHelp';
import { useResource } from './useResource';

type Props = EditorProps<QelmiraResources>;

const LABEL_WIDTH = 16;

/** The three members of the model, always written together. */
type Model = Required<Pick<QelmiraQuery, 'characters' | 'activityMode'>> & Pick<QelmiraQuery, 'profile'>;

function profileKey(membershipType: NumberOrVariable, membershipId: string): string {
  return `${membershipType}/${membershipId}`;
}

export function QueryEditor({ datasource, query, onChange, onRunQuery }: Props) {
  const model: Model = {
    characters: query.characters ?? [],
    profile: query.profile,
    activityMode: query.activityMode ?? ALL_ACTIVITY_MODES,
  };
  const change = (patch: Partial<Model>) => {
    onChange({ ...query, ...model, ...patch });
    onRunQuery();
  };

  const { membershipType, membershipId } = model.profile ?? { membershipType: 0, membershipId: '' };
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
  const modes = useResource(() => datasource.listActivityModes(), [datasource]);

  // A player just picked from the search starts with all of its characters chosen.
  const [chooseAllOf, setChooseAllOf] = useState<string>();
  useEffect(() => {
    if (chooseAllOf !== undefined && characters.value?.of === chooseAllOf) {
      setChooseAllOf(undefined);
      change({ characters: characters.value.list.map(({ characterId }) => characterId) });
    }
    // `change` is made anew on every render; what matters is the list and the pending choice.
  }, [characters.value, chooseAllOf]);

  const characterList = characters.value?.list ?? [];
  const characterLabels = new Map(characterList.map((c) => [c.characterId, c.description]));
  const variableOptions = datasource.variableNames().map((name) => ({ label: name, value: name }));
  const characterOptions: Array<SelectableValue<string>> = [
    ...characterList.map(({ characterId, description }) => ({
      label: description,
      description: characterId,
      value: characterId,
    })),
    ...variableOptions,
  ];
  const modeOptions: Array<SelectableValue<NumberOrVariable>> = [
    ...(modes.value ?? [{ label: 'All', value: ALL_ACTIVITY_MODES }]),
    ...variableOptions,
  ];
  const currentMode = modeOptions.find((option) => option.value === model.activityMode) ?? {
    label: typeof model.activityMode === 'number' ? `Mode ${model.activityMode}` : model.activityMode,
    value: model.activityMode,
  };

  const onProfile = (profile: ProfileRef, found: boolean) => {
    // The characters of one profile mean nothing for another.
    const samePlayer = profile.membershipId === membershipId;
    setChooseAllOf(found && !samePlayer ? profileKey(profile.membershipType, profile.membershipId) : undefined);
    change({ profile, characters: samePlayer ? model.characters : [] });
  };

  const [helpOpen, setHelpOpen] = useState(false);
  const idPrefix = `qelmira-${query.refId}`;
  return (
    <div>
      <PlayerPicker datasource={datasource} idPrefix={idPrefix} profile={model.profile} onChange={onProfile} />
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
          value={model.characters.map((id) => ({ label: characterLabels.get(id) ?? id, value: id }))}
          onChange={(chosen: Array<SelectableValue<string>>) =>
            change({ characters: chosen.flatMap(({ value }) => (value ? [value] : [])) })
          }
          allowCustomValue
          isLoading={characters.loading}
          placeholder={membershipId ? 'Choose characters' : 'Choose a player first'}
          noOptionsMessage={membershipId ? 'No characters' : 'Choose a player first'}
        />
      </InlineField>
      <InlineField
        label="Activity mode"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-mode`}
        tooltip="A variable may stand for the mode"
        invalid={Boolean(modes.error)}
        error={modes.error && `Unable to list the activity modes: ${modes.error}`}
      >
        <Select
          inputId={`${idPrefix}-mode`}
          width={40}
          options={modeOptions}
          value={currentMode}
          onChange={({ value }) => value !== undefined && change({ activityMode: value })}
          isLoading={modes.loading}
        />
      </InlineField>
      <Collapse label="Query help" collapsible isOpen={helpOpen} onToggle={() => setHelpOpen(!helpOpen)}>
        <QueryHelp />
      </Collapse>
    </div>
  );
}
