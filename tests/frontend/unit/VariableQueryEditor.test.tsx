import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React from 'react';
import { lastValueFrom } from 'rxjs';
import { expect, test, vi } from 'vitest';

import { VariableQueryEditor } from '../../../src/components/VariableQueryEditor';
import { DataQueryResponse } from '@grafana/data';

import { QelmiraVariableQuery } from '../../../src/types';
import { QelmiraVariableSupport } from '../../../src/variables';
import { CHARACTER_REPLY, CLAN_MEMBERS_REPLY, CLAN_REPLY, fakeBackend, makeDataSource, MODE_REPLY, PLAYER_REPLY } from './fakeGrafana';

test('the variable editor picks a player, and the variable lists that player\'s characters', async () => {
  fakeBackend({ 'profile-search': { reply: PLAYER_REPLY }, 'list-characters': { reply: CHARACTER_REPLY } });
  const datasource = makeDataSource();
  const onChange = vi.fn();
  render(<VariableQueryEditor datasource={datasource} query={{ refId: 'V' }} onChange={onChange} onRunQuery={() => {}} />);

  await userEvent.setup().type(screen.getByLabelText('Player'), 'Ikora');
  await userEvent.setup().click(await screen.findByText('Ikora#0042'));
  const query: QelmiraVariableQuery = onChange.mock.lastCall?.[0];
  expect(query).toEqual({ refId: 'V', kind: 'characters', profile: { membershipType: 3, membershipId: '4611686018400000001' } });

  const variables = new QelmiraVariableSupport(datasource);
  const response: DataQueryResponse = await lastValueFrom(variables.query({ targets: [query], scopedVars: {} } as never));
  expect(response.data.map(({ text }: { text: string }) => text)).toEqual(['Warlock', 'Hunter', 'Titan']);
});

test('choosing "Activity modes" hides the player and lists the modes', async () => {
  fakeBackend({ 'list-activity-modes': { reply: MODE_REPLY } });
  const datasource = makeDataSource();
  const onChange = vi.fn();
  const { rerender } = render(
    <VariableQueryEditor datasource={datasource} query={{ refId: 'V' }} onChange={onChange} onRunQuery={() => {}} />
  );
  expect(screen.getByLabelText('Player')).toBeTruthy();

  await userEvent.setup().click(screen.getByText('Activity modes'));
  const query: QelmiraVariableQuery = onChange.mock.lastCall?.[0];
  expect(query).toEqual({ refId: 'V', kind: 'modes' });
  rerender(<VariableQueryEditor datasource={datasource} query={query} onChange={onChange} onRunQuery={() => {}} />);
  expect(screen.queryByLabelText('Player')).toBeNull();

  const response: DataQueryResponse = await lastValueFrom(
    new QelmiraVariableSupport(datasource).query({ targets: [query], scopedVars: {} } as never)
  );
  expect(response.data.map(({ text }: { text: string }) => text)).toEqual(['All', 'All PvP', 'PvE', 'Raid']);
});

test('"Clan members" asks for a clan, and the variable lists its members as players', async () => {
  const calls = fakeBackend({ 'clan-search': { reply: CLAN_REPLY }, 'clan-members': { reply: CLAN_MEMBERS_REPLY } });
  const datasource = makeDataSource();
  const onChange = vi.fn();
  const { rerender } = render(
    <VariableQueryEditor datasource={datasource} query={{ refId: 'V' }} onChange={onChange} onRunQuery={() => {}} />
  );
  await userEvent.setup().click(screen.getByText('Clan members'));
  const kind: QelmiraVariableQuery = onChange.mock.lastCall?.[0];
  rerender(<VariableQueryEditor datasource={datasource} query={kind} onChange={onChange} onRunQuery={() => {}} />);
  expect(screen.queryByLabelText('Player')).toBeNull();

  await userEvent.setup().type(screen.getByLabelText('Clan'), 'Vanguard');
  await userEvent.setup().click(await screen.findByText('Vanguard Remnant'));
  const query: QelmiraVariableQuery = onChange.mock.lastCall?.[0];
  expect(query).toEqual({ refId: 'V', kind: 'clanMembers', clan: { groupId: '4305443' } });

  const response: DataQueryResponse = await lastValueFrom(
    new QelmiraVariableSupport(datasource).query({ targets: [query], scopedVars: {} } as never)
  );
  expect(response.data).toEqual([
    { text: 'Ikora#0042', value: '3:4611686018400000001' },
    { text: 'Ikorath#0101', value: '2:4611686018400000002' },
  ]);
  expect(calls.at(-1)).toEqual({ path: 'clan-members', method: 'POST', body: { groupId: '4305443' } });
});
