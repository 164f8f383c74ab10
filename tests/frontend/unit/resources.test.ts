import { describe, expect, test } from 'vitest';

import {
  readActivityModes,
  readCharacters,
  readClanMembers,
  readClans,
  readPlayerSearch,
  UnexpectedReplyError,
} from '../../../src/resources';

describe('readPlayerSearch', () => {
  test.each([
    {
      what: 'a full entry of the service',
      entry: {
        bnetId: 0,
        bungieName: 'Zavala#1234',
        displayName: 'Zavala',
        membershipId: '4611686018500000001',
        membershipType: 2,
        crossSaveOverride: { membershipId: '', membershipType: 0 },
        emblemHash: 1,
        score: 1,
      },
      expected: [{ name: 'Zavala#1234', platform: 'PlayStation', profile: { membershipType: 2, membershipId: '4611686018500000001' } }],
    },
    {
      what: 'cross save: the override membership is the one to query',
      entry: {
        bungieName: 'Cayde#6',
        membershipId: '4611686018500000002',
        membershipType: 1,
        crossSaveOverride: { membershipId: '4611686018500000003', membershipType: 3 },
      },
      expected: [{ name: 'Cayde#6', platform: 'Steam', profile: { membershipType: 3, membershipId: '4611686018500000003' } }],
    },
    {
      what: 'no Bungie name: the display name, else the id',
      entry: [
        { displayName: 'Eris', membershipId: '11', membershipType: 4 },
        { membershipId: '12', membershipType: 99 },
      ],
      expected: [
        { name: 'Eris', platform: 'Battle.net', profile: { membershipType: 4, membershipId: '11' } },
        { name: '12', platform: 'Platform 99', profile: { membershipType: 99, membershipId: '12' } },
      ],
    },
    {
      what: 'entries that name no usable profile are left out',
      entry: [
        { bungieName: 'no id', membershipType: 2 },
        { bungieName: 'no type', membershipId: '13' },
        { bungieName: 'type none', membershipId: '14', membershipType: 0 },
        { bungieName: 'id as a number', membershipId: 4611686018500000004, membershipType: 2 },
        { bungieName: 'type as text', membershipId: '15', membershipType: '2' },
        'not an object',
        null,
      ],
      expected: [],
    },
  ])('$what', ({ entry, expected }) => {
    expect(readPlayerSearch(Array.isArray(entry) ? entry : [entry])).toEqual(expected);
  });

  test.each([['<html>Not Found</html>'], [null], [{ players: [] }]])('a reply that is not a list (%j) is an error', (reply) => {
    expect(() => readPlayerSearch(reply)).toThrow(UnexpectedReplyError);
  });
});

describe('readActivityModes', () => {
  test('"All" first, then by label, one entry per value; the backend\'s own mode 0 gives way to "All"', () => {
    const modes = readActivityModes([
      { value: 5, label: 'Crucible' },
      { value: 7, label: 'PvE' },
      { value: 5, label: 'All PvP' },
      { value: 0, label: 'None' },
      { value: 4, label: 'Raid' },
      { value: 4, label: 'Raid' },
      { value: 'six', label: 'bad value' },
      { value: 9 },
    ]);
    expect(modes).toEqual([
      { value: 0, label: 'All' },
      { value: 5, label: 'All PvP' },
      { value: 9, label: 'Mode 9' },
      { value: 7, label: 'PvE' },
      { value: 4, label: 'Raid' },
    ]);
  });

  test('an empty list still offers "All"', () => {
    expect(readActivityModes([])).toEqual([{ value: 0, label: 'All' }]);
  });
});

test('readCharacters keeps rows with an id and falls back to the id for a missing class name', () => {
  expect(
    readCharacters([{ characterId: '21', description: 'Titan' }, { characterId: '22' }, { description: 'Hunter' }])
  ).toEqual([
    { characterId: '21', description: 'Titan' },
    { characterId: '22', description: '22' },
  ]);
  expect(() => readCharacters(null)).toThrow(UnexpectedReplyError);
});

test('readClans keeps clans with a group id in digits, the id standing in for a missing name', () => {
  expect(
    readClans([
      { groupId: '4305443', name: 'Vanguard Remnant', callsign: 'VGRM', memberCount: 97 },
      { groupId: '4305444' },
      { groupId: 4305445, name: 'id as a number' },
      { groupId: 'abc', name: 'id not digits' },
      { name: 'no id' },
      null,
    ])
  ).toEqual([
    { groupId: '4305443', name: 'Vanguard Remnant', callsign: 'VGRM', memberCount: 97 },
    { groupId: '4305444', name: '4305444', callsign: '', memberCount: 0 },
  ]);
  expect(readClans([])).toEqual([]);
  expect(() => readClans({ results: [] })).toThrow(UnexpectedReplyError);
});

test('readClanMembers keeps members naming a usable profile, the id standing in for a missing name', () => {
  expect(
    readClanMembers([
      { name: 'Ikora#0042', membershipType: 3, membershipId: '4611686018400000001' },
      { membershipType: 2, membershipId: '4611686018400000002' },
      { name: 'id as a number', membershipType: 3, membershipId: 4611686018400000003 },
      { name: 'no type', membershipId: '4611686018400000004' },
    ])
  ).toEqual([
    { name: 'Ikora#0042', profile: { membershipType: 3, membershipId: '4611686018400000001' } },
    { name: '4611686018400000002', profile: { membershipType: 2, membershipId: '4611686018400000002' } },
  ]);
  expect(() => readClanMembers('<html>')).toThrow(UnexpectedReplyError);
});
