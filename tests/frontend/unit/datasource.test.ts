import { describe, expect, test } from 'vitest';

import { CHARACTER_REPLY, fakeBackend, fakeTemplateSrv, makeDataSource, MODE_REPLY, PLAYER_REPLY } from './fakeGrafana';

describe('resource calls', () => {
  test('each call posts its body to its route and reads the reply', async () => {
    const calls = fakeBackend({
      'profile-search': { reply: PLAYER_REPLY },
      'list-characters': { reply: CHARACTER_REPLY },
      'list-activity-modes': { reply: MODE_REPLY },
    });
    const datasource = makeDataSource(fakeTemplateSrv({ player: '4611686018400000009' }));

    const players = await datasource.searchPlayers('Ikora #0042');
    const characters = await datasource.listCharacters({ membershipType: 3, membershipId: '$player' });
    const modes = await datasource.listActivityModes();

    expect(calls).toEqual([
      { path: 'profile-search', method: 'POST', body: { query: 'Ikora #0042' } },
      { path: 'list-characters', method: 'POST', body: { membershipType: 3, membershipId: '4611686018400000009' } },
      { path: 'list-activity-modes', method: 'POST', body: {} },
    ]);
    expect(players.map((p) => p.name)).toEqual(['Ikora#0042', 'Ikorath#0101']);
    expect(characters).toEqual(CHARACTER_REPLY);
    expect(modes[0]).toEqual({ value: 0, label: 'All' });
  });

  test("a failed call rejects with Grafana's error, message included", async () => {
    fakeBackend({ 'list-characters': { status: 500, message: 'unexpected error' } });
    await expect(makeDataSource().listCharacters({ membershipType: 3, membershipId: '1' })).rejects.toMatchObject({
      data: { message: 'unexpected error' },
    });
  });
});

describe('applyTemplateVariables', () => {
  const datasource = makeDataSource(
    fakeTemplateSrv({ player: '4611686018400000009', main: '2305843009200000011', alts: ['201', '202'] })
  );

  test('interpolates the membership id and each character, a multi-value variable giving several', () => {
    const query = {
      refId: 'A',
      profile: { membershipType: 3, membershipId: '$player' },
      characters: ['$main', '$alts', '2305843009200000099'],
      activityMode: 4,
    };
    expect(datasource.applyTemplateVariables(query, {})).toEqual({
      refId: 'A',
      profile: { membershipType: 3, membershipId: '4611686018400000009' },
      characters: ['2305843009200000011', '201', '202', '2305843009200000099'],
      activityMode: 4,
    });
  });

  test('scoped variables win, and a query without a profile keeps none', () => {
    const query = { refId: 'B', characters: ['$main'] };
    expect(datasource.applyTemplateVariables(query, { main: { text: 'x', value: '7' } })).toEqual({
      refId: 'B',
      characters: ['7'],
    });
  });
});

test('filterQuery skips hidden queries and queries without a player', () => {
  const datasource = makeDataSource();
  const profile = { membershipType: 3, membershipId: '1' };
  expect(datasource.filterQuery({ refId: 'A', profile })).toBe(true);
  expect(datasource.filterQuery({ refId: 'A', profile, hide: true })).toBe(false);
  expect(datasource.filterQuery({ refId: 'A' })).toBe(false);
  expect(datasource.filterQuery({ refId: 'A', profile: { membershipType: 3, membershipId: '' } })).toBe(false);
});

test('the variable query lists the characters as class name and id', async () => {
  const calls = fakeBackend({ 'list-characters': { reply: CHARACTER_REPLY } });
  const datasource = makeDataSource(fakeTemplateSrv({ player: '99' }));

  const values = await datasource.metricFindQuery({ refId: 'V', profile: { membershipType: 2, membershipId: '$player' } });

  expect(values).toEqual([
    { text: 'Warlock', value: '2305843009200000011' },
    { text: 'Hunter', value: '2305843009200000012' },
    { text: 'Titan', value: '2305843009200000013' },
  ]);
  expect(calls[0].body).toEqual({ membershipType: 2, membershipId: '99' });
  expect(await datasource.metricFindQuery({ refId: 'V' })).toEqual([]);
  expect(calls).toHaveLength(1);
});
