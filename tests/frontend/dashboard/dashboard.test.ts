// The bundled dashboard against the real plugin: every variable query and every panel query goes
// through the frontend's data source and then, as Grafana's server would send it, through the
// plugin executable under the host simulator against the API double. Each panel's transformations
// are Grafana's own, applied step by step: every field a step, an override or an option names
// must be there when it is needed.
import {
  DataFrame,
  DataQueryRequest,
  DataTransformerConfig,
  dateTime,
  getFieldDisplayName,
  MetricFindValue,
  standardTransformers,
  standardTransformersRegistry,
  transformDataFrame,
  TransformerRegistryItem,
} from '@grafana/data';
import {
  BackendSrv,
  BackendSrvRequest,
  DataSourceSrv,
  setBackendSrv,
  setDataSourceSrv,
} from '@grafana/runtime';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { from, lastValueFrom } from 'rxjs';
import { afterAll, beforeAll, describe, expect, test } from 'vitest';

import { DataSource } from '../../../src/datasource';
import { QelmiraQuery, QelmiraVariableQuery } from '../../../src/types';
// @ts-expect-error: a plain JavaScript module shared with the browser test
import { callResource, executablesFromEnvironment, queryData, startApiDouble } from '../support/plugin-bridge.mjs';
import { fakeTemplateSrv, instanceSettings } from '../support/grafana';

const root = join(__dirname, '../../..');
const pluginJson = JSON.parse(readFileSync(join(root, 'src/plugin.json'), 'utf8'));
const include = pluginJson.includes.find((entry: { type: string }) => entry.type === 'dashboard');
const dashboard = JSON.parse(readFileSync(join(root, 'src', include.path), 'utf8'));

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any
const panels: Json[] = dashboard.panels;
const variables: Json[] = dashboard.templating.list;

/** Every `$name` and `${name}` in a piece of the dashboard. */
function variablesUsed(value: unknown): string[] {
  const text = JSON.stringify(value);
  return [...text.matchAll(/\$\{(\w+)[^}]*\}|\$(\w+)/g)].map(([, braced, plain]) => braced ?? plain);
}

describe('the bundled dashboard', () => {
  test('is named in plugin.json and parses, with the variables it is meant to have', () => {
    expect(include.name).toBe('Destiny activity history');
    expect(dashboard.title).toBe('Destiny activity history');
    const kinds = Object.fromEntries(variables.map((v) => [v.name, v.type === 'query' ? v.query.kind : v.type]));
    expect(kinds).toEqual({
      datasource: 'datasource',
      membershipType: 'constant',
      membershipId: 'constant',
      character: 'characters',
      mode: 'modes',
    });
    const character = variables.find((v) => v.name === 'character')!;
    expect(character).toMatchObject({ multi: true, includeAll: true });
  });

  test('every variable that panels, annotations and variables use is defined', () => {
    const defined = new Set(variables.map(({ name }) => name));
    const used = [panels, dashboard.annotations.list, variables].flatMap(variablesUsed);
    expect(used).toEqual(expect.arrayContaining(['datasource', 'membershipType', 'membershipId', 'character', 'mode']));
    expect(used.filter((name) => !defined.has(name) && !name.startsWith('__'))).toEqual([]);
  });
});

// The names each kind of transformation reads from its input.
const NAMED_FIELDS: Record<string, (options: Json) => string[]> = {
  groupBy: (options) => Object.keys(options.fields),
  sortBy: (options) => options.sort.map(({ field }: Json) => field),
  formatTime: (options) => [options.timeField],
  filterByValue: (options) => options.filters.map(({ fieldName }: Json) => fieldName),
  organize: (options) => [
    ...Object.keys(options.renameByName ?? {}),
    ...Object.keys(options.excludeByName ?? {}),
    ...Object.keys(options.indexByName ?? {}),
  ],
};

// The names a panel reads from its transformed data: overrides, the table's sort, a bar chart's x.
function namesAfterTransformations(panel: Json): string[] {
  const overrides = panel.fieldConfig.overrides
    .filter(({ matcher }: Json) => matcher.id === 'byName')
    .map(({ matcher }: Json) => matcher.options);
  const sortBy = (panel.options.sortBy ?? []).map(({ displayName }: Json) => displayName);
  return [...overrides, ...sortBy, ...(panel.options.xField ? [panel.options.xField] : [])];
}

function names(frames: DataFrame[]): string[] {
  return frames.flatMap((frame) => frame.fields.map((field) => getFieldDisplayName(field, frame)));
}

const executables = executablesFromEnvironment();

describe.skipIf(!executables)('every panel, run through the plugin', () => {
  const scratch = mkdtempSync(join(tmpdir(), 'qelmira-dashboard-'));
  let api: { origin: string; caFile: string; stop: () => void };
  const values: Record<string, string | string[]> = {};
  const sentQueries: Json[] = [];

  const settings = instanceSettings('qelmira');

  const templateSrv = fakeTemplateSrv(values);
  const datasource = new DataSource(settings, templateSrv);

  async function answer(request: BackendSrvRequest) {
    if (request.url.startsWith('/api/ds/query')) {
      sentQueries.push(...request.data.queries);
      return { data: await queryData(executables, api, request.data), status: 200, ok: true };
    }
    const path = request.url.replace(/^\/api\/datasources\/uid\/[^/]+\/resources\//, '');
    const reply = await callResource(executables, api, path, JSON.stringify(request.data));
    if (reply.status !== 200) throw { status: reply.status, data: { message: reply.body } };
    return { data: JSON.parse(reply.body), status: 200, ok: true };
  }

  async function runPanel(panel: Json): Promise<DataFrame[]> {
    const to = dateTime();
    const range = { from: dateTime(to).subtract(30, 'd'), to, raw: { from: 'now-30d', to: 'now' } };
    const request = { targets: panel.targets, range, scopedVars: {}, requestId: `panel-${panel.id}`, intervalMs: 60_000 };
    const response = await lastValueFrom(datasource.query(request as unknown as DataQueryRequest<QelmiraQuery>));
    expect(response.errors ?? [], panel.title).toEqual([]);
    return response.data;
  }

  beforeAll(async () => {
    api = await startApiDouble(executables, scratch);
    setBackendSrv({ fetch: (request: BackendSrvRequest) => from(answer(request)) } as unknown as BackendSrv);
    // The panels name the data source through the dashboard's data source variable.
    setDataSourceSrv({
      getInstanceSettings: (ref: { uid?: string }) => (ref?.uid === '${datasource}' ? settings : undefined),
    } as unknown as DataSourceSrv);
    const unique = new Map<string, Json>();
    for (const transformer of Object.values(standardTransformers)) unique.set(transformer.id, transformer);
    // Grafana registers its standard transformations at start-up; here they are run without editors.
    standardTransformersRegistry.setInit(() =>
      [...unique.values()].map(
        (transformation) =>
          ({ id: transformation.id, name: transformation.name, transformation }) as unknown as TransformerRegistryItem<unknown>
      )
    );

    // The variables as Grafana fills them when the dashboard loads: constants as shipped, query
    // variables from their queries through the plugin, "All" where the variable offers it.
    for (const variable of variables) {
      if (variable.type === 'constant') values[variable.name] = variable.query;
    }
    for (const variable of variables.filter(({ type }) => type === 'query')) {
      const found: MetricFindValue[] = await datasource.metricFindQuery(variable.query as QelmiraVariableQuery);
      expect(found.length, variable.name).toBeGreaterThan(0);
      values[variable.name] = variable.includeAll ? found.map(({ value }) => String(value)) : String(found[0].value);
    }
  }, 120_000);

  afterAll(() => {
    api?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('the variable queries give the profile\'s characters and the modes, "All" first', () => {
    expect(values.character).toHaveLength(3);
    expect(values.mode).toBe('0');
  });

  test.each(panels.map((panel) => [panel.title, panel]))(
    '%s: the fields its transformations, overrides and options name are there',
    async (_, panel: Json) => {
      const sentBefore = sentQueries.length;
      let frames = await runPanel(panel);
      // Every field of the query went to the backend as numbers and ids.
      for (const query of sentQueries.slice(sentBefore)) {
        expect(query).toMatchObject({
          profile: { membershipType: Number(values.membershipType), membershipId: values.membershipId },
          characters: values.character,
          activityMode: 0,
        });
      }
      expect(frames.length).toBeGreaterThan(0);
      expect(frames[0].length, 'rows').toBeGreaterThan(0);
      for (const transformation of (panel.transformations ?? []) as DataTransformerConfig[]) {
        const named = NAMED_FIELDS[transformation.id];
        expect(named, `a check of "${transformation.id}"`).toBeDefined();
        expect(names(frames), `${transformation.id} of ${panel.title}`).toEqual(expect.arrayContaining(named(transformation.options)));
        frames = await lastValueFrom(transformDataFrame([transformation], frames));
      }
      expect(names(frames)).toEqual(expect.arrayContaining(namesAfterTransformations(panel)));
      expect(frames[0].length, 'rows after the transformations').toBeGreaterThan(0);
    },
    120_000
  );
});
