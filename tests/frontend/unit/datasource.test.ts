import { describe, expect, test } from 'vitest';

import { QelmiraQuery } from '../../../src/types';
import {
  CHARACTER_REPLY,
  CLAN_MEMBERS_REPLY,
  CLAN_REPLY,
  fakeBackend,
  fakeTemplateSrv,
  makeDataSource,
  MODE_REPLY,
  PLAYER_REPLY,
} from './fakeGrafana';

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

  test('the clan calls: by name, of a player (its variables interpolated), and the members of one', async () => {
    const calls = fakeBackend({
      'clan-search': { reply: CLAN_REPLY },
      'player-clan': { reply: [CLAN_REPLY[0]] },
      'clan-members': { reply: CLAN_MEMBERS_REPLY },
    });
    const datasource = makeDataSource(fakeTemplateSrv({ player: '4611686018400000009', clan: '4305443' }));

    expect(await datasource.searchClans('Vanguard')).toEqual(CLAN_REPLY);
    expect(await datasource.listPlayerClans({ membershipType: 3, membershipId: '$player' })).toEqual([CLAN_REPLY[0]]);
    expect((await datasource.listClanMembers('$clan')).map(({ name }) => name)).toEqual(['Ikora#0042', 'Ikorath#0101']);
    expect(calls).toEqual([
      { path: 'clan-search', method: 'POST', body: { query: 'Vanguard' } },
      { path: 'player-clan', method: 'POST', body: { membershipType: 3, membershipId: '4611686018400000009' } },
      { path: 'clan-members', method: 'POST', body: { groupId: '4305443' } },
    ]);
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
    fakeTemplateSrv({
      player: '4611686018400000009',
      platform: '3',
      mode: '4',
      main: '2305843009200000011',
      alts: ['201', '202'],
      junk: 'Steam',
    })
  );

  test('interpolates every member: ids as text, numbers as numbers, a multi-value variable giving several', () => {
    const query = {
      refId: 'A',
      profile: { membershipType: '$platform', membershipId: '$player' },
      characters: ['$main', '$alts', '2305843009200000099'],
      activityMode: '$mode',
    };
    const sent = datasource.applyTemplateVariables(query, {});
    expect(sent).toEqual({
      refId: 'A',
      profile: { membershipType: 3, membershipId: '4611686018400000009' },
      characters: ['2305843009200000011', '201', '202', '2305843009200000099'],
      activityMode: 4,
    });
    expect(JSON.stringify(sent.profile)).toBe('{"membershipType":3,"membershipId":"4611686018400000009"}');
  });

  test.each([
    { what: 'numbers stay as they are', type: 2, mode: 0, sentType: 2, sentMode: 0 },
    { what: 'a number written as text', type: ' 2 ', mode: '-1', sentType: 2, sentMode: -1 },
    // The backend then answers with the member it could not read.
    { what: 'text that is no number goes on as text', type: '$junk', mode: '$unknown', sentType: 'Steam', sentMode: '$unknown' },
  ])('membership type and mode: $what', ({ type, mode, sentType, sentMode }) => {
    const sent = datasource.applyTemplateVariables(
      { refId: 'A', profile: { membershipType: type, membershipId: '1' }, activityMode: mode },
      {}
    );
    expect(sent.profile?.membershipType).toBe(sentType);
    expect(sent.activityMode).toBe(sentMode);
  });

  test('stats, grouping, clan and players: a multi-value variable gives several stats, and members as players', () => {
    const rosterSource = makeDataSource(
      fakeTemplateSrv({
        stats: ['deaths', 'kills', 'efficiency'],
        group: 'mode',
        clan: '4305443',
        platform: '3',
        player: '4611686018400000009',
        members: ['3:4611686018400000001', '2:4611686018400000002', 'junk'],
      })
    );
    const sent = rosterSource.applyTemplateVariables(
      {
        refId: 'A',
        queryType: 'statistics',
        players: [{ membershipType: '$platform', membershipId: '$player' }, '$members'],
        stats: ['kills', '$stats'],
        groupBy: '$group',
      },
      {}
    );
    expect(sent).toEqual({
      refId: 'A',
      queryType: 'statistics',
      players: [
        { membershipType: 3, membershipId: '4611686018400000009' },
        { membershipType: 3, membershipId: '4611686018400000001' },
        { membershipType: 2, membershipId: '4611686018400000002' },
        // No "membershipType:membershipId": sent on for the backend to name.
        { membershipType: '', membershipId: 'junk' },
      ],
      // Asked once, in the order first named.
      stats: ['kills', 'deaths', 'efficiency'],
      groupBy: 'mode',
    });
    // A roster names no characters; the clan's group id is interpolated too.
    expect(rosterSource.applyTemplateVariables({ refId: 'B', clan: { groupId: '$clan' } }, {})).toEqual({
      refId: 'B',
      clan: { groupId: '4305443' },
    });
  });

  test('scoped variables win, and a query without a profile or mode keeps none', () => {
    const query = { refId: 'B', characters: ['$main'] };
    expect(datasource.applyTemplateVariables(query, { main: { text: 'x', value: '7' } })).toEqual({
      refId: 'B',
      characters: ['7'],
    });
  });
});

describe('filterQuery sends what the kind of the query accepts', () => {
  const profile = { membershipType: 3, membershipId: '1' };
  test.each<[string, Omit<QelmiraQuery, 'refId'>, boolean]>([
    ['an activity history of a profile', { profile }, true],
    ['the same, of the named kind', { queryType: 'activities', profile }, true],
    ['a profile of variables', { profile: { membershipType: '$platform', membershipId: '$player' } }, true],
    ['a hidden query', { profile, hide: true }, false],
    ['no player yet', {}, false],
    ['no player yet, of the named kind', { queryType: 'activities' }, false],
    ['a player without an id', { profile: { membershipType: 3, membershipId: '' } }, false],
    ['a player without a platform', { profile: { membershipType: '', membershipId: '1' } }, false],
    // Every kind takes any one target: a profile, a clan (digits or a variable) or players.
    ['statistics of a profile', { queryType: 'statistics', profile }, true],
    ['fireteams of a clan', { queryType: 'fireteams', clan: { groupId: '4305443' } }, true],
    ['activities of a clan variable', { clan: { groupId: '$clan' } }, true],
    ['statistics of players, a variable among them', { queryType: 'statistics', players: [profile, '$members'] }, true],
    ['statistics with no target', { queryType: 'statistics' }, false],
    ['fireteams with no target', { queryType: 'fireteams' }, false],
    ['a clan not chosen yet', { queryType: 'fireteams', clan: { groupId: '' } }, false],
    ['a clan whose id is no digits', { queryType: 'fireteams', clan: { groupId: '43O5443' } }, false],
    ['no players yet', { queryType: 'statistics', players: [] }, false],
    ['101 players', { queryType: 'statistics', players: Array(101).fill(profile) }, false],
    ['a clan beside players', { queryType: 'statistics', clan: { groupId: '1' }, players: [profile] }, false],
    ['a profile beside a clan', { profile, clan: { groupId: '1' } }, false],
    ['characters with a clan', { clan: { groupId: '1' }, characters: ['2305843009200000011'] }, false],
    // Stats: ids of the table or not, variables unexpanded; at most 32, none twice.
    ['stats of the table, an id Bungie added and a variable', { profile, stats: ['kills', 'precisionKills', '$stats'] }, true],
    ['a stat that is no id', { profile, stats: ['kills', 'k/d'] }, false],
    ['a stat starting with a digit', { queryType: 'statistics', profile, stats: ['1kills'] }, false],
    ['a stat id of 65 characters', { profile, stats: ['k'.repeat(65)] }, false],
    ['32 stats', { profile, stats: Array.from({ length: 32 }, (_, i) => `stat${i}`) }, true],
    ['33 stats', { profile, stats: Array.from({ length: 33 }, (_, i) => `stat${i}`) }, false],
    ['a stat twice', { queryType: 'statistics', profile, stats: ['kills', 'deaths', 'kills'] }, false],
    // Grouping: by member only in a roster.
    ['statistics by mode', { queryType: 'statistics', profile, groupBy: 'mode' }, true],
    ['statistics by member of a clan', { queryType: 'statistics', clan: { groupId: '1' }, groupBy: 'member' }, true],
    ['statistics by member of one player', { queryType: 'statistics', profile, groupBy: 'member' }, false],
    ['statistics by an unknown grouping', { queryType: 'statistics', profile, groupBy: 'weapon' }, false],
    // A kind the frontend does not know is the backend's to refuse.
    ['a kind without a profile', { queryType: 'roster' }, true],
    ['a hidden query of another kind', { queryType: 'roster', hide: true }, false],
    ['a kind named like an object member', { queryType: 'constructor' }, true],
  ])('%s', (_, query, sent) => {
    expect(makeDataSource().filterQuery({ refId: 'A', ...query })).toBe(sent);
  });
});

describe('variable queries', () => {
  test('"Characters of a profile": class name and id, the profile interpolated; none without a player', async () => {
    const calls = fakeBackend({ 'list-characters': { reply: CHARACTER_REPLY } });
    const datasource = makeDataSource(fakeTemplateSrv({ player: '99', platform: '2' }));

    const values = await datasource.metricFindQuery({
      refId: 'V',
      kind: 'characters',
      profile: { membershipType: '$platform', membershipId: '$player' },
    });

    expect(values).toEqual([
      { text: 'Warlock', value: '2305843009200000011' },
      { text: 'Hunter', value: '2305843009200000012' },
      { text: 'Titan', value: '2305843009200000013' },
    ]);
    expect(calls[0].body).toEqual({ membershipType: 2, membershipId: '99' });
    // A query saved before there were kinds lists characters too.
    expect(await datasource.metricFindQuery({ refId: 'V', profile: { membershipType: 2, membershipId: '99' } })).toHaveLength(3);
    expect(await datasource.metricFindQuery({ refId: 'V' })).toEqual([]);
    expect(calls).toHaveLength(2);
  });

  test('"Activity modes": "All" first, then each mode once by name, the number as value', async () => {
    fakeBackend({ 'list-activity-modes': { reply: MODE_REPLY } });
    const values = await makeDataSource().metricFindQuery({ refId: 'V', kind: 'modes' });
    expect(values).toEqual([
      { text: 'All', value: '0' },
      { text: 'All PvP', value: '5' },
      { text: 'PvE', value: '7' },
      { text: 'Raid', value: '4' },
    ]);
  });

  test('"Clan members": the Bungie name, and "membershipType:membershipId" as value; none without a clan', async () => {
    const calls = fakeBackend({ 'clan-members': { reply: CLAN_MEMBERS_REPLY } });
    const datasource = makeDataSource(fakeTemplateSrv({ clan: '4305443' }));
    const values = await datasource.metricFindQuery({ refId: 'V', kind: 'clanMembers', clan: { groupId: '$clan' } });
    expect(values).toEqual([
      { text: 'Ikora#0042', value: '3:4611686018400000001' },
      { text: 'Ikorath#0101', value: '2:4611686018400000002' },
    ]);
    expect(calls).toEqual([{ path: 'clan-members', method: 'POST', body: { groupId: '4305443' } }]);
    expect(await datasource.metricFindQuery({ refId: 'V', kind: 'clanMembers' })).toEqual([]);
    await expect(
      datasource.metricFindQuery({ refId: 'V', kind: 'clanMembers', clan: { groupId: '$unknown' } })
    ).rejects.toThrow('the clan "$unknown" is not a group id');
    expect(calls).toHaveLength(1);
  });

  test('a platform that is no number fails the character list without asking the backend', async () => {
    const calls = fakeBackend({ 'list-characters': { reply: CHARACTER_REPLY } });
    const datasource = makeDataSource(fakeTemplateSrv({ platform: 'Steam' }));
    await expect(
      datasource.metricFindQuery({ refId: 'V', kind: 'characters', profile: { membershipType: '$platform', membershipId: '1' } })
    ).rejects.toThrow('the platform "Steam" is not a membership type number');
    expect(calls).toEqual([]);
  });
});
