import { QueryEditorProps, SelectableValue } from '@grafana/data';
import { InlineField, MultiSelect, Select } from '@grafana/ui';
import React from 'react';

import type { DataSource } from '../datasource';
import { ALL_ACTIVITY_MODES, MembershipPair, QelmiraOptions, QelmiraQuery } from '../types';
import { PlayerPicker } from './PlayerPicker';
import { useResource } from './useResource';

type Props = QueryEditorProps<DataSource, QelmiraQuery, QelmiraOptions>;

const LABEL_WIDTH = 16;

/** The three members of the model, always written together. */
type Model = Required<Pick<QelmiraQuery, 'characters' | 'activityMode'>> & Pick<QelmiraQuery, 'profile'>;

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
  const characters = useResource(
    () => (membershipId ? datasource.listCharacters({ membershipType, membershipId }) : undefined),
    [datasource, membershipType, membershipId]
  );
  const modes = useResource(() => datasource.listActivityModes(), [datasource]);

  const characterLabels = new Map((characters.value ?? []).map((c) => [c.characterId, c.description]));
  const characterOptions: Array<SelectableValue<string>> = [
    ...(characters.value ?? []).map(({ characterId, description }) => ({
      label: description,
      description: characterId,
      value: characterId,
    })),
    ...datasource.variableNames().map((name) => ({ label: name, value: name })),
  ];
  const modeOptions: Array<SelectableValue<number>> = modes.value ?? [{ label: 'All', value: ALL_ACTIVITY_MODES }];
  const currentMode = modeOptions.find((option) => option.value === model.activityMode) ?? {
    label: `Mode ${model.activityMode}`,
    value: model.activityMode,
  };

  const idPrefix = `qelmira-${query.refId}`;
  return (
    <div>
      <PlayerPicker
        datasource={datasource}
        idPrefix={idPrefix}
        profile={model.profile}
        // The characters of one profile mean nothing for another.
        onChange={(profile: MembershipPair) =>
          change({ profile, characters: profile.membershipId === membershipId ? model.characters : [] })
        }
      />
      <InlineField
        label="Characters"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-characters`}
        tooltip="Leave empty for none; a variable may stand for one or several characters"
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
    </div>
  );
}
