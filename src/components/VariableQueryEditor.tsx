import { QueryEditorProps } from '@grafana/data';
import React from 'react';

import type { DataSource } from '../datasource';
import { CharacterVariableQuery, QelmiraOptions, QelmiraQuery } from '../types';
import { PlayerPicker } from './PlayerPicker';

type Props = QueryEditorProps<DataSource, QelmiraQuery, QelmiraOptions, CharacterVariableQuery>;

/** A variable's values are the characters of the chosen player. */
export function VariableQueryEditor({ datasource, query, onChange }: Props) {
  return (
    <PlayerPicker
      datasource={datasource}
      idPrefix="qelmira-variable"
      profile={query.profile}
      onChange={(profile) => onChange({ ...query, profile })}
    />
  );
}
