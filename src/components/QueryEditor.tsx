import { SelectableValue } from '@grafana/data';
import { Collapse, InlineField, MultiSelect, RadioButtonGroup, Select } from '@grafana/ui';
import React, { useState } from 'react';

import { GROUPS, kindOf, QUERY_KINDS, queryFault, Target, TARGETS, targetOf } from '../queryKinds';
import { STAT_NAMES, statName, statsFault } from '../stats';
import { ALL_ACTIVITY_MODES, EditorProps, NumberOrVariable, QelmiraQuery, QelmiraResources, QueryType } from '../types';
import { ClanPicker } from './ClanPicker';
import { PlayersPicker } from './PlayersPicker';
import { PlayerChoice, PlayerTarget } from './PlayerTarget';
import { QueryHelp } from './QueryHelp';
import { useResource } from './useResource';

type Props = EditorProps<QelmiraResources>;

const LABEL_WIDTH = 16;

const STAT_OPTIONS: Array<SelectableValue<string>> = STAT_NAMES.map(({ id, name }) => ({
  label: name,
  description: id,
  value: id,
}));

// What one target takes in the model; choosing another target drops the members of the others.
const EMPTY_TARGET: Record<Target, Partial<QelmiraQuery>> = {
  profile: { characters: [] },
  clan: { clan: { groupId: '' } },
  players: { players: [] },
};

export function QueryEditor({ datasource, query, onChange, onRunQuery }: Props) {
  // A kind this editor does not know is shown with the fields of activities, its name kept.
  const kind = kindOf(query) ?? QUERY_KINDS[0];
  const target = targetOf(query);
  const activityMode = query.activityMode ?? ALL_ACTIVITY_MODES;
  // A player's query writes its characters, profile and mode together, as it always has.
  const playerModel: PlayerChoice | {} =
    target === 'profile' ? { characters: query.characters ?? [], profile: query.profile } : {};
  const write = (next: QelmiraQuery) => {
    onChange(next);
    onRunQuery();
  };
  const change = (patch: Partial<QelmiraQuery>) => write({ ...query, ...playerModel, activityMode, ...patch });

  const onKind = (value: QueryType) => {
    const { stats, groupBy, ...rest } = query;
    const takes = kindOf({ ...query, queryType: value })?.takes ?? [];
    write({
      ...rest,
      ...playerModel,
      activityMode,
      queryType: value,
      ...(takes.includes('stats') && stats !== undefined && { stats }),
      ...(takes.includes('groupBy') && groupBy !== undefined && { groupBy }),
    });
  };
  const onTarget = (value: Target) => {
    const { profile, characters, clan, players, ...rest } = query;
    // Members exist only in a roster.
    const groupBy = value === 'profile' && rest.groupBy === 'member' ? '' : rest.groupBy;
    write({ ...rest, activityMode, ...(groupBy !== undefined && { groupBy }), ...EMPTY_TARGET[value] });
  };

  const modes = useResource(() => datasource.listActivityModes(), [datasource]);
  const variableOptions = datasource.variableNames().map((name) => ({ label: name, value: name }));
  const modeOptions: Array<SelectableValue<NumberOrVariable>> = [
    ...(modes.value ?? [{ label: 'All', value: ALL_ACTIVITY_MODES }]),
    ...variableOptions,
  ];
  const currentMode = modeOptions.find((option) => option.value === activityMode) ?? {
    label: typeof activityMode === 'number' ? `Mode ${activityMode}` : activityMode,
    value: activityMode,
  };
  const stats = query.stats ?? [];
  const statsError = statsFault(stats);
  const groupOptions = GROUPS.map((group) => ({
    ...group,
    isDisabled: group.value === 'member' && target === 'profile',
  }));
  const groupBy = query.groupBy ?? '';
  const currentGroup = groupOptions.find(({ value }) => value === groupBy) ?? { label: groupBy, value: groupBy };
  const fault = queryFault(query);

  const [helpOpen, setHelpOpen] = useState(false);
  const idPrefix = `qelmira-${query.refId}`;
  return (
    <div>
      <InlineField label="Query type" labelWidth={LABEL_WIDTH}>
        <RadioButtonGroup
          options={QUERY_KINDS.map(({ value, label }) => ({ value, label }))}
          value={kindOf(query)?.value}
          onChange={onKind}
        />
      </InlineField>
      {/* A list, not buttons: their names would be taken for the labels of the fields below. */}
      <InlineField label="Target" labelWidth={LABEL_WIDTH} htmlFor={`${idPrefix}-target`}>
        <Select
          inputId={`${idPrefix}-target`}
          width={40}
          options={TARGETS}
          value={target}
          onChange={({ value }) => value && value !== target && onTarget(value)}
        />
      </InlineField>
      {target === 'profile' && (
        <PlayerTarget
          datasource={datasource}
          idPrefix={idPrefix}
          profile={query.profile}
          characters={query.characters ?? []}
          onChange={(choice) => change(choice)}
        />
      )}
      {target === 'clan' && (
        <ClanPicker datasource={datasource} idPrefix={idPrefix} clan={query.clan} onChange={(clan) => change({ clan })} />
      )}
      {target === 'players' && (
        <PlayersPicker
          datasource={datasource}
          idPrefix={idPrefix}
          players={query.players ?? []}
          onChange={(players) => change({ players })}
        />
      )}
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
      {kind.takes.includes('stats') && (
        <InlineField
          label="Stats"
          labelWidth={LABEL_WIDTH}
          htmlFor={`${idPrefix}-stats`}
          tooltip="Bungie stat ids, each a column or a series; type an id not listed; a variable may stand for several"
          invalid={Boolean(statsError)}
          error={statsError}
        >
          <MultiSelect
            inputId={`${idPrefix}-stats`}
            width={40}
            options={[...STAT_OPTIONS, ...variableOptions]}
            value={stats.map((id) => ({ label: statName(id), value: id }))}
            onChange={(chosen: Array<SelectableValue<string>>) =>
              change({ stats: chosen.flatMap(({ value }) => (value ? [value] : [])) })
            }
            allowCustomValue
            placeholder="None"
          />
        </InlineField>
      )}
      {kind.takes.includes('groupBy') && (
        <InlineField
          label="Group by"
          labelWidth={LABEL_WIDTH}
          htmlFor={`${idPrefix}-group`}
          tooltip="One series per group and stat; Member needs a clan or players"
        >
          <Select
            inputId={`${idPrefix}-group`}
            width={40}
            options={groupOptions}
            value={currentGroup}
            onChange={({ value }) => value !== undefined && change({ groupBy: value })}
          />
        </InlineField>
      )}
      {/* The stats field tells its own fault. */}
      {fault && fault !== statsError && <p role="status">Not run yet: {fault}</p>}
      <Collapse label="Query help" collapsible isOpen={helpOpen} onToggle={() => setHelpOpen(!helpOpen)}>
        <QueryHelp kind={kind.value} />
      </Collapse>
    </div>
  );
}
