// Game sessions as annotations: each activity becomes a region from its start to its end, titled
// with the activity, tagged with its mode and character, its outcome in the text. An author may
// remap any of these in Grafana's field mapping of the annotation query.
import {
  AnnotationEvent,
  AnnotationEventFieldSource,
  AnnotationEventMappings,
  AnnotationQuery,
  AnnotationSupport,
  DataFrame,
  Field,
  getFieldDisplayName,
} from '@grafana/data';
import { Observable, of } from 'rxjs';

import { QelmiraQuery } from './types';

type MappedKey = 'time' | 'timeEnd' | 'title' | 'text' | 'tags';

/** What each part of an event is read from unless the annotation maps it otherwise. */
export const DEFAULT_MAPPING = {
  time: 'Time',
  timeEnd: 'End time',
  title: 'Activity',
  tags: ['Activity mode', 'Character'],
  text: ['Completed', 'Standing'],
} as const;

/** How one part of an event is read from row `row` of a frame; undefined leaves it out. */
type Reader = (row: number) => unknown;

function fieldByName(frame: DataFrame, name: string): Field | undefined {
  const wanted = name.toLowerCase();
  return frame.fields.find((field) => getFieldDisplayName(field, frame).toLowerCase() === wanted);
}

function cell(field: Field | undefined, row: number): unknown {
  const value = field?.values[row];
  return value === null || value === '' ? undefined : value;
}

function defaultReader(frame: DataFrame, key: MappedKey): Reader {
  switch (key) {
    case 'tags': {
      const fields = DEFAULT_MAPPING.tags.map((name) => fieldByName(frame, name));
      return (row) => fields.flatMap((field) => (cell(field, row) === undefined ? [] : [String(cell(field, row))]));
    }
    case 'text': {
      const fields = DEFAULT_MAPPING.text.map((name) => [name, fieldByName(frame, name)] as const);
      return (row) =>
        fields
          .flatMap(([name, field]) => (cell(field, row) === undefined ? [] : [`${name}: ${cell(field, row)}`]))
          .join('\n') || undefined;
    }
    default: {
      const field = fieldByName(frame, DEFAULT_MAPPING[key]);
      return (row) => cell(field, row);
    }
  }
}

function readerFor(frame: DataFrame, key: MappedKey, mappings: AnnotationEventMappings): Reader | undefined {
  const mapping = mappings[key];
  switch (mapping?.source) {
    case AnnotationEventFieldSource.Skip:
      return undefined;
    case AnnotationEventFieldSource.Text:
      return () => mapping.value;
  }
  if (!mapping?.value) {
    return defaultReader(frame, key);
  }
  const field = fieldByName(frame, mapping.value);
  // A mapped field holds tags as one comma-separated text, as Grafana's own mapping reads them.
  return key === 'tags'
    ? (row) => String(cell(field, row) ?? '').split(',').map((tag) => tag.trim()).filter(Boolean)
    : (row) => cell(field, row);
}

/** One event per row of every frame. */
export function activityEvents(frames: DataFrame[], mappings: AnnotationEventMappings = {}): AnnotationEvent[] {
  const keys: MappedKey[] = ['time', 'timeEnd', 'title', 'text', 'tags'];
  return frames.flatMap((frame) => {
    const readers = keys.flatMap((key) => {
      const reader = readerFor(frame, key, mappings);
      return reader ? [[key, reader] as const] : [];
    });
    return Array.from({ length: frame.length }, (_, row) => {
      const event: AnnotationEvent = {};
      for (const [key, read] of readers) {
        const value = read(row);
        if (value !== undefined) {
          Object.assign(event, { [key]: value });
        }
      }
      event.isRegion = event.timeEnd !== undefined && event.timeEnd !== event.time;
      return event;
    }).filter((event) => event.time !== undefined);
  });
}

/** Annotation queries use the query editor and the backend exactly as panel queries do. */
export const annotationSupport: AnnotationSupport<QelmiraQuery> = {
  processEvents: (annotation: AnnotationQuery<QelmiraQuery>, frames: DataFrame[]): Observable<AnnotationEvent[]> =>
    of(activityEvents(frames, annotation.mappings)),
};
