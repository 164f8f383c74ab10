import { AnnotationEventFieldSource, createDataFrame, FieldType } from '@grafana/data';
import { lastValueFrom } from 'rxjs';
import { describe, expect, test } from 'vitest';

import { activityEvents } from '../../../src/annotations';
import { makeDataSource } from './fakeGrafana';

const START = Date.parse('2024-05-04T10:11:12Z');

/** The "response" frame as the backend sends it, with the columns that are there only sometimes. */
function responseFrame({ standing = true, character = true } = {}) {
  return createDataFrame({
    name: 'response',
    fields: [
      { name: 'Time', type: FieldType.time, values: [START, START - 3_600_000] },
      { name: 'End time', type: FieldType.time, values: [START + 1_799_000, START - 3_600_000] },
      { name: 'Activity duration', type: FieldType.number, values: [1799, 0] },
      { name: 'Time played', type: FieldType.string, values: ['29m 59s', ''] },
      { name: 'PGCR ID', type: FieldType.number, values: [14812345678, 14812345600] },
      { name: 'Activity mode', type: FieldType.string, values: ['Gambit', 'Raid'] },
      { name: 'Activity', type: FieldType.string, values: ['Gambit', 'Last Wish: Level 55'] },
      { name: 'Director activity', type: FieldType.string, values: ['Gambit', 'Last Wish'] },
      { name: 'Completed', type: FieldType.string, values: ['Yes', 'No'] },
      ...(standing ? [{ name: 'Standing', type: FieldType.string, values: ['Victory', ''] }] : []),
      ...(character ? [{ name: 'Character', type: FieldType.string, values: ['Warlock', 'Hunter'] }] : []),
    ],
  });
}

describe('annotation events from the response frame', () => {
  test('the default mapping: a region per game, titled, tagged with mode and character, outcome in the text', () => {
    expect(activityEvents([responseFrame()])).toEqual([
      {
        time: START,
        timeEnd: START + 1_799_000,
        isRegion: true,
        title: 'Gambit',
        text: 'Completed: Yes\nStanding: Victory',
        tags: ['Gambit', 'Warlock'],
      },
      // No duration: a point, not a region; an empty standing stays out of the text.
      {
        time: START - 3_600_000,
        timeEnd: START - 3_600_000,
        isRegion: false,
        title: 'Last Wish: Level 55',
        text: 'Completed: No',
        tags: ['Raid', 'Hunter'],
      },
    ]);
  });

  test('without the Standing and Character columns, text and tags hold what there is', () => {
    const [event] = activityEvents([responseFrame({ standing: false, character: false })]);
    expect(event).toMatchObject({ text: 'Completed: Yes', tags: ['Gambit'] });
  });

  test("the author's mapping wins, part by part: another field, a fixed text, a part left out", () => {
    const [event] = activityEvents([responseFrame()], {
      title: { source: AnnotationEventFieldSource.Field, value: 'director activity' },
      text: { source: AnnotationEventFieldSource.Text, value: 'a game' },
      timeEnd: { source: AnnotationEventFieldSource.Skip },
      tags: { value: 'Time played' },
    });
    expect(event).toEqual({ time: START, isRegion: false, title: 'Gambit', text: 'a game', tags: ['29m 59s'] });
  });

  test('no rows, no events; every frame of the reply counts', () => {
    expect(activityEvents([createDataFrame({ fields: [] })])).toEqual([]);
    expect(activityEvents([responseFrame(), responseFrame()])).toHaveLength(4);
  });
});

test('the data source offers annotations with its own query editor and the mapping above', async () => {
  const datasource = makeDataSource();
  expect(datasource.annotations?.QueryEditor).toBeUndefined(); // Grafana then uses the query editor
  const events = await lastValueFrom(
    datasource.annotations!.processEvents!({ name: 'Games', enable: true, iconColor: 'purple' }, [responseFrame()])
  );
  expect(events?.map((event) => event.title)).toEqual(['Gambit', 'Last Wish: Level 55']);
});
