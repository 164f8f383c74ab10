import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React from 'react';
import { lastValueFrom } from 'rxjs';
import { expect, test, vi } from 'vitest';

import { VariableQueryEditor } from '../../../src/components/VariableQueryEditor';
import { CharacterVariableQuery } from '../../../src/types';
import { CharacterVariableSupport } from '../../../src/variables';
import { CHARACTER_REPLY, fakeBackend, makeDataSource, PLAYER_REPLY } from './fakeGrafana';

test('the variable editor picks a player, and the variable lists that player\'s characters', async () => {
  fakeBackend({ 'profile-search': { reply: PLAYER_REPLY }, 'list-characters': { reply: CHARACTER_REPLY } });
  const datasource = makeDataSource();
  const onChange = vi.fn();
  render(<VariableQueryEditor datasource={datasource} query={{ refId: 'V' }} onChange={onChange} onRunQuery={() => {}} />);

  await userEvent.setup().type(screen.getByLabelText('Player'), 'Ikora');
  await userEvent.setup().click(await screen.findByText('Ikora#0042'));
  const query: CharacterVariableQuery = onChange.mock.lastCall?.[0];
  expect(query).toEqual({ refId: 'V', profile: { membershipType: 3, membershipId: '4611686018400000001' } });

  const variables = new CharacterVariableSupport(datasource);
  const response = await lastValueFrom(variables.query({ targets: [query], scopedVars: {} } as never));
  expect(response.data.map(({ text }: { text: string }) => text)).toEqual(['Warlock', 'Hunter', 'Titan']);
});
