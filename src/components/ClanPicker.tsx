import { SelectableValue } from '@grafana/data';
import { InlineField, Select } from '@grafana/ui';
import React, { useEffect, useState } from 'react';

import { ClanItem, ClanRef, ClanSearch, PlayerMatch } from '../types';
import { playerMatchOptions } from './PlayerPicker';
import { useResource } from './useResource';
import { searchSelectProps, useSearch } from './useSearch';

const LABEL_WIDTH = 16;

interface Props {
  datasource: ClanSearch;
  /** Distinguishes the ids of the inputs when several editors share a page. */
  idPrefix: string;
  clan?: ClanRef;
  onChange: (clan: ClanRef) => void;
}

function clanOption(clan: ClanItem): SelectableValue<ClanItem | string> {
  const members = `${clan.memberCount} member${clan.memberCount === 1 ? '' : 's'}`;
  return { label: clan.name, description: clan.callsign ? `[${clan.callsign}] · ${members}` : members, value: clan };
}

/**
 * Picks a clan by its name, or among the clans of a player found by name; a variable may stand
 * for the group id. A player in exactly one clan picks that clan at once.
 */
export function ClanPicker({ datasource, idPrefix, clan, onChange }: Props) {
  // A saved query knows only the group id; the name is known once a clan was picked here.
  const [pickedName, setPickedName] = useState<string>();
  const search = useSearch((name) => datasource.searchClans(name), [datasource]);
  const [member, setMember] = useState<PlayerMatch>();
  const playerSearch = useSearch((name) => datasource.searchPlayers(name), [datasource]);
  const memberClans = useResource(
    () => (member ? datasource.listPlayerClans(member.profile) : undefined),
    [datasource, member]
  );

  const pick = (value: ClanItem | string) => {
    setPickedName(typeof value === 'string' ? undefined : value.name);
    onChange({ groupId: typeof value === 'string' ? value : value.groupId });
  };
  useEffect(() => {
    if (memberClans.value?.length === 1) {
      pick(memberClans.value[0]);
    }
    // Only a new list of the player's clans picks; `pick` is made anew on every render.
  }, [memberClans.value]);

  // Typing searches clans by name; before that, the picked player's clans are offered.
  const found = search.name !== '' ? search.value : memberClans.value ?? [];
  const options: Array<SelectableValue<ClanItem | string>> = [
    ...(found ?? []).map(clanOption),
    ...datasource.variableNames().map((name) => ({ label: name, value: name })),
  ];
  const current = clan?.groupId ? { label: pickedName ?? clan.groupId, value: clan.groupId } : null;
  const noClan = member !== undefined && memberClans.value?.length === 0;
  return (
    <>
      <InlineField
        label="Clan"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-clan`}
        tooltip="Type a clan's name to search for it, or find it through a player below; a variable may stand for the group id"
        invalid={Boolean(search.error)}
        error={search.error && `Clan search failed: ${search.error}`}
      >
        <Select
          inputId={`${idPrefix}-clan`}
          width={40}
          options={options}
          value={current}
          onChange={({ value }) => value !== undefined && pick(value)}
          {...searchSelectProps(search, 'No clans found')}
          isLoading={search.loading || memberClans.loading}
        />
      </InlineField>
      <InlineField
        label="Clan of player"
        labelWidth={LABEL_WIDTH}
        htmlFor={`${idPrefix}-clan-player`}
        tooltip="Type a Bungie name: that player's clan is chosen"
        invalid={Boolean(playerSearch.error || memberClans.error) || noClan}
        error={
          (playerSearch.error && `Player search failed: ${playerSearch.error}`) ||
          (memberClans.error && `Unable to list the player's clans: ${memberClans.error}`) ||
          (noClan ? `${member.name} is in no clan` : undefined)
        }
      >
        <Select
          inputId={`${idPrefix}-clan-player`}
          width={40}
          options={playerMatchOptions(playerSearch.value)}
          value={member ? { label: member.name, value: member } : null}
          onChange={({ value }) => value && setMember(value)}
          {...searchSelectProps(playerSearch, 'No players found')}
        />
      </InlineField>
    </>
  );
}
