import { InlineField, RadioButtonGroup } from '@grafana/ui';
import React from 'react';

import { ClanSearch, EditorProps, QelmiraVariableQuery, VARIABLE_QUERY_KINDS } from '../types';
import { ClanPicker } from './ClanPicker';
import { PlayerPicker } from './PlayerPicker';

type Props = EditorProps<ClanSearch, QelmiraVariableQuery>;

/** A variable lists the characters of the chosen player, the activity modes, or the members of a clan. */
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
      {kind === 'clanMembers' && (
        <ClanPicker
          datasource={datasource}
          idPrefix="qelmira-variable"
          clan={query.clan}
          onChange={(clan) => onChange({ ...query, kind, clan })}
        />
      )}
    </>
  );
}
