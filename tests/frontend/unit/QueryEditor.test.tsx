import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React, { useState } from 'react';
import { afterEach, describe, expect, test, vi } from 'vitest';

import { QueryEditor } from '../../../src/components/QueryEditor';
import { DataSource } from '../../../src/datasource';
import { QelmiraQuery } from '../../../src/types';
import {
  Answers,
  CHARACTER_REPLY,
  CLAN_REPLY,
  fakeBackend,
  fakeTemplateSrv,
  makeDataSource,
  MODE_REPLY,
  PLAYER_REPLY,
} from './fakeGrafana';

const WORKING: Answers = {
  'profile-search': { reply: PLAYER_REPLY },
  'list-characters': { reply: CHARACTER_REPLY },
  'list-activity-modes': { reply: MODE_REPLY },
  'clan-search': { reply: CLAN_REPLY },
  'player-clan': { reply: [CLAN_REPLY[1]] },
};

const PROFILE = { membershipType: 3, membershipId: '4611686018400000001' };
const CHARACTERS = ['2305843009200000011', '2305843009200000013'];

/** Mounts the editor the way Grafana does: every change comes back as the next query. */
function renderEditor(initial: QelmiraQuery, datasource: DataSource = makeDataSource()) {
  const changes: QelmiraQuery[] = [];
  const runQuery = vi.fn();
  function Host() {
    const [query, setQuery] = useState(initial);
    const onChange = (next: QelmiraQuery) => {
      changes.push(next);
      setQuery(next);
    };
    return <QueryEditor datasource={datasource} query={query} onChange={onChange} onRunQuery={runQuery} />;
  }
  render(<Host />);
  return { changes, runQuery, latest: () => changes[changes.length - 1] };
}

const user = () => userEvent.setup();

async function pickPlayer(name: string, typed = 'Ikora') {
  await user().type(screen.getByLabelText('Player'), typed);
  await user().click(await screen.findByText(name));
}

async function openMenu(label: string) {
  await user().click(screen.getByLabelText(label));
}

afterEach(() => vi.useRealTimers());

describe('player search', () => {
  test('waits until typing pauses, then searches once for the whole name', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const calls = fakeBackend(WORKING);
    renderEditor({ refId: 'A' });
    const input = screen.getByLabelText('Player');
    const searches = () => calls.filter((call) => call.path === 'profile-search');

    fireEvent.change(input, { target: { value: 'Iko' } });
    await act(() => vi.advanceTimersByTimeAsync(299));
    fireEvent.change(input, { target: { value: 'Ikora' } });
    await act(() => vi.advanceTimersByTimeAsync(299));
    expect(searches()).toHaveLength(0);

    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(searches()).toEqual([{ path: 'profile-search', method: 'POST', body: { query: 'Ikora' } }]);
  });

  test('lists each match with its platform; picking one writes the whole model, then all its characters', async () => {
    const calls = fakeBackend(WORKING);
    const { changes, latest, runQuery } = renderEditor({ refId: 'A' });

    await user().type(screen.getByLabelText('Player'), 'Ikora');
    expect(await screen.findByText('Ikora#0042')).toBeTruthy();
    expect(screen.getByText('Steam')).toBeTruthy();
    expect(screen.getByText('PlayStation')).toBeTruthy();
    await user().click(screen.getByText('Ikorath#0101'));

    expect(JSON.stringify(changes[0])).toBe(
      '{"refId":"A","characters":[],"profile":{"membershipType":2,"membershipId":"4611686018400000002"},"activityMode":0}'
    );
    await waitFor(() => expect(latest().characters).toHaveLength(3));
    expect(latest()).toEqual({
      refId: 'A',
      characters: CHARACTER_REPLY.map(({ characterId }) => characterId),
      profile: { membershipType: 2, membershipId: '4611686018400000002' },
      activityMode: 0,
    });
    expect(changes).toHaveLength(2);
    expect(calls.filter((call) => call.path === 'list-characters')).toHaveLength(1);
    expect(runQuery).toHaveBeenCalledTimes(2);
  });

  test('a failed search shows a message and the next one still works', async () => {
    let attempt = 0;
    fakeBackend({
      ...WORKING,
      'profile-search': () => (++attempt === 1 ? { status: 500, message: 'unexpected error' } : { reply: PLAYER_REPLY }),
    });
    renderEditor({ refId: 'A' });

    await user().type(screen.getByLabelText('Player'), 'Ikor');
    expect(await screen.findByText('Player search failed: unexpected error')).toBeTruthy();

    await user().type(screen.getByLabelText('Player'), 'a');
    expect(await screen.findByText('Ikora#0042')).toBeTruthy();
    expect(screen.queryByText(/Player search failed/)).toBeNull();
  });

  test.each([
    { what: 'no match', reply: [], message: 'No players found' },
    { what: 'an error page of the service', reply: '<html>502 Bad Gateway</html>', message: /Player search failed: unexpected reply/ },
  ])('a reply with $what is told as such', async ({ reply, message }) => {
    fakeBackend({ ...WORKING, 'profile-search': { reply } });
    renderEditor({ refId: 'A' });
    await user().type(screen.getByLabelText('Player'), 'Nobody');
    expect(await screen.findByText(message)).toBeTruthy();
  });
});

describe('characters and activity mode', () => {
  test('characters of the picked player by class, all chosen, one removed, then a mode', async () => {
    const calls = fakeBackend(WORKING);
    const { latest } = renderEditor({ refId: 'A' });
    await pickPlayer('Ikora#0042');

    await waitFor(() => expect(latest().characters).toHaveLength(3));
    expect(screen.getByText('Warlock')).toBeTruthy();
    expect(screen.getByText('Titan')).toBeTruthy();
    // Each chosen character is a chip with its own remove button.
    await user().click(within(screen.getByText('Hunter').parentElement!).getByRole('button', { name: 'Remove' }));
    await openMenu('Activity mode');
    const labels = (await screen.findAllByLabelText('Select option')).map((option) => option.textContent);
    expect(labels).toEqual(['All', 'All PvP', 'PvE', 'Raid']);
    await user().click(screen.getByText('Raid'));

    expect(calls.find((call) => call.path === 'list-characters')?.body).toEqual({
      membershipType: 3,
      membershipId: '4611686018400000001',
    });
    expect(latest()).toEqual({
      refId: 'A',
      characters: ['2305843009200000011', '2305843009200000013'],
      profile: { membershipType: 3, membershipId: '4611686018400000001' },
      activityMode: 4,
    });
  });

  test("picking another player replaces the previous one's characters with all of its own", async () => {
    fakeBackend({
      ...WORKING,
      'list-characters': (body) =>
        (body as { membershipType: number }).membershipType === 2
          ? { reply: [{ characterId: '2305843009200000021', description: 'Hunter' }] }
          : { reply: CHARACTER_REPLY },
    });
    const { changes, latest } = renderEditor({
      refId: 'A',
      characters: ['2305843009200000011'],
      profile: { membershipType: 3, membershipId: '4611686018400000001' },
      activityMode: 4,
    });
    await pickPlayer('Ikorath#0101');
    expect(changes[0]).toMatchObject({ characters: [], activityMode: 4, profile: { membershipType: 2 } });
    await waitFor(() => expect(latest().characters).toEqual(['2305843009200000021']));
  });

  test('a variable as player chooses no characters, and a variable may stand for platform and mode', async () => {
    fakeBackend(WORKING);
    const datasource = makeDataSource(fakeTemplateSrv({ player: '4611686018400000001', platform: '3', mode: '4' }));
    const { changes, latest } = renderEditor({ refId: 'A' }, datasource);

    await openMenu('Player');
    await user().click(await screen.findByText('$player'));
    await openMenu('Platform');
    await user().click(await screen.findByText('$platform'));
    await openMenu('Activity mode');
    await user().click(await screen.findByText('$mode'));

    expect(latest()).toEqual({
      refId: 'A',
      characters: [],
      profile: { membershipType: '$platform', membershipId: '$player' },
      activityMode: '$mode',
    });
    expect(changes.every((change) => change.characters?.length === 0)).toBe(true);
    // The characters of the player the variables stand for are offered.
    await openMenu('Characters');
    expect(await screen.findByText('Warlock')).toBeTruthy();
  });

  test('a variable may stand for the characters', async () => {
    fakeBackend(WORKING);
    const datasource = makeDataSource(fakeTemplateSrv({ main: '2305843009200000011' }));
    const { latest } = renderEditor(
      { refId: 'A', profile: { membershipType: 3, membershipId: '4611686018400000001' } },
      datasource
    );
    await openMenu('Characters');
    await user().click(await screen.findByText('$main'));
    expect(latest().characters).toEqual(['$main']);
  });

  test('a profile without characters and a failing mode list leave the editor usable', async () => {
    fakeBackend({
      ...WORKING,
      'list-characters': { reply: [] },
      'list-activity-modes': { status: 500, message: 'unexpected error' },
    });
    const { latest } = renderEditor({ refId: 'A', profile: { membershipType: 3, membershipId: '1' }, activityMode: 4 });

    expect(await screen.findByText('Unable to list the activity modes: unexpected error')).toBeTruthy();
    await openMenu('Characters');
    expect(await screen.findByText('No characters')).toBeTruthy();
    await openMenu('Activity mode');
    await user().click(await screen.findByText('All'));
    expect(latest().activityMode).toBe(0);
  });
});

test('the query help tells what each field does and how the time range bounds the walk', async () => {
  fakeBackend(WORKING);
  renderEditor({ refId: 'A' });
  expect(screen.queryByText(/back to the start of the dashboard/)).toBeNull();
  await user().click(screen.getByText('Query help'));
  expect(screen.getByText(/back to the start of the dashboard.s time range/)).toBeTruthy();
  expect(screen.getByText(/Picking a player chooses all of its characters/)).toBeTruthy();
});

describe('a saved query', () => {
  const saved: QelmiraQuery = {
    refId: 'A',
    characters: ['2305843009200000011', '2305843009200000013'],
    profile: { membershipType: 3, membershipId: '4611686018400000001' },
    activityMode: 4,
  };

  test('opens with its player, characters by class and mode shown', async () => {
    const calls = fakeBackend(WORKING);
    const { changes } = renderEditor(saved);

    expect(await screen.findByText('Warlock')).toBeTruthy();
    expect(screen.getByText('Titan')).toBeTruthy();
    expect(screen.getByText('4611686018400000001')).toBeTruthy();
    expect(screen.getByText('Steam')).toBeTruthy();
    expect(await screen.findByText('Raid')).toBeTruthy();
    expect(calls.find((call) => call.path === 'list-characters')?.body).toEqual(saved.profile);
    expect(changes).toEqual([]);
  });

  test('shows the raw ids when the characters cannot be listed', async () => {
    fakeBackend({ ...WORKING, 'list-characters': { status: 500, message: 'unexpected error' } });
    renderEditor(saved);
    expect(await screen.findByText('Unable to list the characters: unexpected error')).toBeTruthy();
    await waitFor(() => expect(screen.getByText('2305843009200000011')).toBeTruthy());
    expect(screen.getByText('2305843009200000013')).toBeTruthy();
  });
});

describe('query type, stats and grouping', () => {
  test('statistics take stats by name, ids not listed and variables, and a grouping; fireteams take neither', async () => {
    fakeBackend(WORKING);
    const datasource = makeDataSource(fakeTemplateSrv({ stats: ['kills', 'deaths'] }));
    const { latest } = renderEditor({ refId: 'A', profile: PROFILE, characters: CHARACTERS }, datasource);
    expect(screen.getByLabelText('Stats')).toBeTruthy();
    expect(screen.queryByLabelText('Group by')).toBeNull();

    await user().click(screen.getByText('Statistics over time'));
    expect(latest()).toEqual({ refId: 'A', profile: PROFILE, characters: CHARACTERS, activityMode: 0, queryType: 'statistics' });
    await openMenu('Stats');
    await user().click(await screen.findByText('K/D'));
    await user().type(screen.getByLabelText('Stats'), 'precisionKills{enter}');
    await openMenu('Stats');
    await user().click(await screen.findByText('$stats'));
    expect(latest().stats).toEqual(['killsDeathsRatio', 'precisionKills', '$stats']);
    await openMenu('Group by');
    await user().click(await screen.findByText('Mode'));
    expect(latest().groupBy).toBe('mode');

    // A stat id Bungie could not have is named; the query is not sent with it.
    await user().type(screen.getByLabelText('Stats'), 'kills-2{enter}');
    expect(await screen.findByText(/"kills-2" is no stat id/)).toBeTruthy();
    expect(makeDataSource().filterQuery(latest())).toBe(false);

    await user().click(screen.getByText('Fireteams'));
    expect(latest()).toEqual({ refId: 'A', profile: PROFILE, characters: CHARACTERS, activityMode: 0, queryType: 'fireteams' });
    expect(screen.queryByLabelText('Stats')).toBeNull();
    expect(screen.queryByLabelText('Group by')).toBeNull();
  });

  test.each([
    { queryType: undefined, says: /one row per game/ },
    { queryType: 'statistics', says: /K\/D, efficiency and KDA are worked out from the bucket.s sums/ },
    { queryType: 'fireteams', says: /an edge per pair who played together/ },
  ])('the query help tells what a query of type $queryType answers', async ({ queryType, says }) => {
    fakeBackend(WORKING);
    renderEditor({ refId: 'A', queryType });
    await user().click(screen.getByText('Query help'));
    expect(screen.getByText(says)).toBeTruthy();
  });
});

describe('target', () => {
  async function chooseTarget(label: string) {
    await openMenu('Target');
    await user().click(await screen.findByText(label, { selector: '[aria-label="Select option"] *' }));
  }

  test("a clan replaces the player: found by name, or as the only clan of a player found by name", async () => {
    const calls = fakeBackend(WORKING);
    const { latest } = renderEditor({ refId: 'A', profile: PROFILE, characters: CHARACTERS, activityMode: 4 });
    await chooseTarget('Clan');
    expect(latest()).toEqual({ refId: 'A', activityMode: 4, clan: { groupId: '' } });
    expect(screen.queryByLabelText('Characters')).toBeNull();
    expect(screen.getByRole('status').textContent).toBe('Not run yet: Choose a clan');

    await user().type(screen.getByLabelText('Clan'), 'Vanguard');
    expect(await screen.findByText('[VGRM] · 97 members')).toBeTruthy();
    await user().click(screen.getByText('Vanguard Remnant'));
    expect(latest()).toEqual({ refId: 'A', activityMode: 4, clan: { groupId: '4305443' } });
    expect(screen.queryByRole('status')).toBeNull();

    await user().type(screen.getByLabelText('Clan of player'), 'Ikora');
    await user().click(await screen.findByText('Ikora#0042'));
    await waitFor(() => expect(latest().clan).toEqual({ groupId: '4305444' }));
    expect(screen.getByText('Vanguard Reborn')).toBeTruthy();
    expect(calls.filter(({ path }) => path === 'clan-search' || path === 'player-clan')).toEqual([
      { path: 'clan-search', method: 'POST', body: { query: 'Vanguard' } },
      { path: 'player-clan', method: 'POST', body: PROFILE },
    ]);
  });

  test('a player in no clan is told so, and nothing is chosen', async () => {
    fakeBackend({ ...WORKING, 'player-clan': { reply: [] } });
    const { latest } = renderEditor({ refId: 'A', clan: { groupId: '' } });
    await user().type(screen.getByLabelText('Clan of player'), 'Ikora');
    await user().click(await screen.findByText('Ikora#0042'));
    expect(await screen.findByText('Ikora#0042 is in no clan')).toBeTruthy();
    expect(latest()).toBeUndefined();
  });

  test('players: several found by name and a "Clan members" variable; grouping by member only for them', async () => {
    fakeBackend(WORKING);
    const datasource = makeDataSource(fakeTemplateSrv({ members: ['3:4611686018400000001'] }));
    const { latest } = renderEditor(
      { refId: 'A', queryType: 'statistics', profile: PROFILE, characters: CHARACTERS, groupBy: 'mode' },
      datasource
    );
    // One player has no members to group by: the option is there but takes no click.
    await openMenu('Group by');
    await user().click(await screen.findByText('Member'));
    expect(latest()).toBeUndefined();
    await user().keyboard('{Escape}');

    await chooseTarget('Players');
    expect(latest()).toEqual({ refId: 'A', queryType: 'statistics', groupBy: 'mode', activityMode: 0, players: [] });
    for (const name of ['Ikora#0042', 'Ikorath#0101']) {
      await user().type(screen.getByLabelText('Players'), 'Ikora');
      await user().click(await screen.findByText(name));
    }
    await openMenu('Players');
    await user().click(await screen.findByText('$members'));
    expect(latest().players).toEqual([
      PROFILE,
      { membershipType: 2, membershipId: '4611686018400000002' },
      '$members',
    ]);
    expect(screen.getByText('Ikorath#0101')).toBeTruthy();
    await openMenu('Group by');
    await user().click(await screen.findByText('Member'));
    expect(latest().groupBy).toBe('member');

    // Back to one player: the players go, and so does the grouping by member.
    await chooseTarget('Player');
    expect(latest()).toEqual({ refId: 'A', queryType: 'statistics', groupBy: '', activityMode: 0, characters: [] });
  });
});
