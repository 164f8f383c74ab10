import { InlineField, RadioButtonGroup } from '@grafana/ui';
import React from 'react';

import { EditorProps, PlayerSearch, QelmiraVariableQuery, VARIABLE_QUERY_KINDS } from '../types';
import { PlayerPicker } from './PlayerPicker';

type Props = EditorProps<PlayerSearch, QelmiraVariableQuery>;

/** A variable lists the characters of the chosen player, or the activity modes. */
export function VariableQueryEditor({ datasource, query, onChange }: Props) {
  const kind = query.kind ?? 'characters';
  return (
    <>
      <InlineField label="Values" labelWidth={16}>
        <RadioButtonGroup
          options={VARIABLE_QUERY_KINDS}
          value={kind}
          onChange={(chosen) => onChange({ ...query, kind: chosen })}
        />
      </InlineField>
      {kind === 'characters' && (
        <PlayerPicker
          datasource={datasource}
          idPrefix="qelmira-variable"
          profile={query.profile}
          onChange={(profile) => onChange({ ...query, kind, profile })}
        />
      )}
    </>
  );
}
