// The bundled dashboards against the real plugin: every variable query and every panel query goes
// through the frontend's data source and then, as Grafana's server would send it, through the
// plugin executable under the host simulator against the API double (with a generated clan).
// Each panel's transformations are Grafana's own, applied step by step: every field a step, an
// override or an option names must be there when it is needed, and each panel must get the
// frames its visualisation reads.
import {
  DataFrame,
  DataQueryRequest,
  DataTransformerConfig,
  FieldType,
  getFieldDisplayName,
  transformDataFrame,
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
import { fakeTemplateSrv, fillVariables, instanceSettings, panelRequest, registerStandardTransformers } from '../support/grafana';

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

const root = join(__dirname, '../../..');
const pluginJson = JSON.parse(readFileSync(join(root, 'src/plugin.json'), 'utf8'));
const included: Array<{ name: string; dashboard: Json }> = pluginJson.includes
  .filter((entry: Json) => entry.type === 'dashboard')
  .map((entry: Json) => ({ name: entry.name, dashboard: JSON.parse(readFileSync(join(root, 'src', entry.path), 'utf8')) }));
const dashboardNamed = (title: string) => included.find(({ dashboard }) => dashboard.title === title)!.dashboard;
const history = dashboardNamed('Destiny activity history');
const clan = dashboardNamed('Clan activity');

// The generated clan of the API double (tools/api-double): its group id, and its size here.
const CLAN_GROUP_ID = '4107001';
const CLAN_MEMBERS = 8;

/** Every `$name` and `${name}` in a piece of the dashboard. */
function variablesUsed(value: unknown): string[] {
  const text = JSON.stringify(value);
  return [...text.matchAll(/\$\{([A-Za-z_]\w*)[^}]*\}|\$([A-Za-z_]\w*)/g)].map(([, braced, plain]) => braced ?? plain);
}

const variableKinds = (dashboard: Json) =>
  Object.fromEntries(dashboard.templating.list.map((v: Json) => [v.name, v.type === 'query' ? v.query.kind : v.type]));

describe('the bundled dashboards', () => {
  test('plugin.json names each by its title', () => {
    expect(included.map(({ name, dashboard }) => [name, dashboard.title])).toEqual([
      ['Destiny activity history', 'Destiny activity history'],
      ['Clan activity', 'Clan activity'],
    ]);
    expect(new Set(included.map(({ dashboard }) => dashboard.uid)).size).toBe(included.length);
  });

  test('each has the variables it is meant to have', () => {
    expect(variableKinds(history)).toEqual({
      datasource: 'datasource',
      membershipType: 'constant',
      membershipId: 'constant',
      character: 'characters',
      mode: 'modes',
    });
    expect(history.templating.list.find((v: Json) => v.name === 'character')).toMatchObject({ multi: true, includeAll: true });
    expect(variableKinds(clan)).toEqual({ datasource: 'datasource', groupId: 'textbox', mode: 'modes', member: 'clanMembers' });
    const member = clan.templating.list.find((v: Json) => v.name === 'member');
    expect(member).toMatchObject({ multi: true, includeAll: true, query: { clan: { groupId: '$groupId' } } });
  });

  test.each(included.map(({ dashboard }) => [dashboard.title, dashboard]))(
    '%s: every variable that panels, annotations and variables use is defined',
    (_, dashboard: Json) => {
      const defined = new Set<string>(dashboard.templating.list.map(({ name }: Json) => name));
      const used = [dashboard.panels, dashboard.annotations.list, dashboard.templating.list].flatMap(variablesUsed);
      expect(used.filter((name) => !defined.has(name) && !name.startsWith('__'))).toEqual([]);
      // A variable nothing uses is a picker that changes nothing.
      expect([...defined].filter((name) => !used.includes(name))).toEqual([]);
    }
  );

  test('the Performance row follows the first rows, its panels from the statistics query and stat columns', () => {
    const row = history.panels.findIndex((panel: Json) => panel.type === 'row' && panel.title === 'Performance');
    expect(row).toBeGreaterThan(0);
    const performance = history.panels.slice(row + 1);
    expect(performance.map(({ title }: Json) => title)).toEqual([
      'K/D by mode',
      'Efficiency by mode',
      'Kills and deaths per game',
      'Games per day per character',
    ]);
    expect(performance.map(({ targets: [target] }: Json) => [target.queryType ?? '', target.stats ?? [], target.groupBy ?? ''])).toEqual([
      ['statistics', ['killsDeathsRatio'], 'mode'],
      ['statistics', ['efficiency'], 'mode'],
      ['', ['kills', 'deaths'], ''],
      ['statistics', [], 'character'],
    ]);
    // The row sits below every panel before it.
    const bottom = Math.max(...history.panels.slice(0, row).map(({ gridPos }: Json) => gridPos.y + gridPos.h));
    expect(history.panels[row].gridPos.y).toBe(bottom);
  });
});

// The names each kind of transformation reads from its input; a pattern or expression must
// match at least one.
const NAMED_FIELDS: Record<string, (options: Json) => Array<string | RegExp>> = {
  groupBy: (options) => Object.keys(options.fields),
  sortBy: (options) => options.sort.map(({ field }: Json) => field),
  formatTime: (options) => [options.timeField],
  filterByValue: (options) => options.filters.map(({ fieldName }: Json) => fieldName),
  organize: (options) => [
    ...Object.keys(options.renameByName ?? {}),
    ...Object.keys(options.excludeByName ?? {}),
    ...Object.keys(options.indexByName ?? {}),
  ],
  filterFieldsByName: ({ include }) => [...(include.names ?? []), ...(include.pattern ? [new RegExp(include.pattern)] : [])],
  renameByRegex: (options) => [new RegExp(options.regex)],
};

// The names a panel reads from its transformed data: overrides, the table's sort, a bar chart's x.
function namesAfterTransformations(panel: Json): string[] {
  const overrides = (panel.fieldConfig?.overrides ?? [])
    .filter(({ matcher }: Json) => matcher.id === 'byName')
    .map(({ matcher }: Json) => matcher.options);
  const sortBy = (panel.options.sortBy ?? []).map(({ displayName }: Json) => displayName);
  return [...overrides, ...sortBy, ...(panel.options.xField ? [panel.options.xField] : [])];
}

function names(frames: DataFrame[]): string[] {
  return frames.flatMap((frame) => frame.fields.map((field) => getFieldDisplayName(field, frame, frames)));
}

const executables = executablesFromEnvironment();

/** A dashboard as Grafana loads it: its variables and a data source that interpolates them. */
function loaded(dashboard: Json) {
  const values: Record<string, string | string[]> = {};
  const datasource = new DataSource(instanceSettings('qelmira'), fakeTemplateSrv(values));
  return { dashboard, values, datasource };
}
type Loaded = ReturnType<typeof loaded>;

// Whose games a query sent to the backend names, once its variables are replaced.
function expectedTarget(query: Json, values: Loaded['values']): Json {
  if (query.clan) {
    return { clan: { groupId: values.groupId } };
  }
  if (query.players) {
    const members = values.member as string[];
    return {
      players: members.map((value) => {
        const [membershipType, membershipId] = value.split(':');
        return { membershipType: Number(membershipType), membershipId };
      }),
    };
  }
  return { profile: { membershipType: Number(values.membershipType), membershipId: values.membershipId }, characters: values.character };
}

const numberFields = (frame: DataFrame) => frame.fields.filter((field) => field.type === FieldType.number);

// What each kind of query must answer for the panel that asked it.
const ANSWERS: Record<string, (frames: DataFrame[], target: Json) => void> = {
  // One wide time series, each series labelled by its group, the stats asked among them.
  statistics: (frames, target) => {
    expect(frames).toHaveLength(1);
    const [frame] = frames;
    expect(frame.meta?.type).toBe('timeseries-wide');
    expect(frame.fields[0].type).toBe(FieldType.time);
    const series = frame.fields.slice(1);
    expect(series.every((field) => field.type === FieldType.number)).toBe(true);
    // Games, Time played, Completions and Victories, then the stats asked: once, or once a group.
    const perGroup = 4 + (target.stats?.length ?? 0);
    if (target.groupBy) {
      const groups = new Set(series.map((field) => field.labels?.[target.groupBy]));
      expect(groups.has(undefined), 'every series labelled by its group').toBe(false);
      expect(groups.size, 'groups').toBeGreaterThan(1);
      expect(series).toHaveLength(perGroup * groups.size);
    } else {
      expect(series.map((field) => field.labels ?? {})).toEqual(series.map(() => ({})));
      expect(series).toHaveLength(perGroup);
    }
    // Some bucket has games, and a ratio asked is a number there.
    expect(series.some((field) => field.name === 'Games' && field.values.some((n) => n > 0))).toBe(true);
    for (const name of ['K/D', 'Efficiency'].filter((n) => series.some((field) => field.name === n))) {
      expect(series.some((field) => field.name === name && field.values.some((v) => typeof v === 'number' && v > 0)), name).toBe(true);
    }
  },
  // One row per game; the stats asked are number columns.
  activities: (frames, target) => {
    expect(frames).toHaveLength(1);
    expect(frames[0].length, 'rows').toBeGreaterThan(0);
    const stats = numberFields(frames[0]).filter((field) => !['Activity duration', 'PGCR ID'].includes(field.name));
    expect(stats).toHaveLength(target.stats?.length ?? 0);
    for (const field of stats) {
      expect(field.values.some((v) => typeof v === 'number'), field.name).toBe(true);
    }
  },
  // The node graph's two frames: every edge joins two nodes.
  fireteams: (frames) => {
    const frame = (name: string) => frames.find((f) => f.name === name)!;
    expect(frames.map((f) => f.name)).toEqual(['nodes', 'edges']);
    expect(frames.every((f) => f.meta?.preferredVisualisationType === 'nodeGraph')).toBe(true);
    const fields = (name: string) => frame(name).fields.map((field) => field.name);
    expect(fields('nodes')).toEqual(['id', 'title', 'mainstat', 'secondarystat']);
    expect(fields('edges')).toEqual(['id', 'source', 'target', 'mainstat']);
    const column = (name: string, field: string) => frame(name).fields.find((f) => f.name === field)!.values;
    const ids = new Set(column('nodes', 'id'));
    expect(ids.size).toBeGreaterThan(1);
    expect(frame('edges').length).toBeGreaterThan(0);
    expect([...column('edges', 'source'), ...column('edges', 'target')].every((id) => ids.has(id))).toBe(true);
  },
};

// What each visualisation reads after the panel's transformations.
const VISUALISATIONS: Record<string, (frames: DataFrame[]) => void> = {
  timeseries: (frames) => {
    for (const frame of frames) {
      expect(frame.fields[0]?.type, 'a time field first').toBe(FieldType.time);
      expect(numberFields(frame).length, 'series').toBeGreaterThan(0);
    }
  },
  bargauge: (frames) => expect(frames.flatMap(numberFields).length, 'bars').toBeGreaterThan(1),
  table: (frames) => expect(frames[0].length, 'rows').toBeGreaterThan(0),
  barchart: (frames) => expect(frames[0].length, 'bars').toBeGreaterThan(0),
  piechart: (frames) => expect(frames[0].length, 'slices').toBeGreaterThan(0),
  nodegraph: () => {},
};

describe.skipIf(!executables)('every panel of the bundled dashboards, run through the plugin', () => {
  const scratch = mkdtempSync(join(tmpdir(), 'qelmira-dashboard-'));
  let api: { origin: string; caFile: string; stop: () => void };
  const sentQueries: Json[] = [];
  const dashboards = [loaded(history), loaded(clan)];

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

  async function runPanel({ dashboard, datasource }: Loaded, panel: Json): Promise<DataFrame[]> {
    const request = panelRequest(panel, dashboard.time);
    const response = await lastValueFrom(datasource.query(request as DataQueryRequest<QelmiraQuery>));
    expect(response.errors ?? [], panel.title).toEqual([]);
    return response.data;
  }

  beforeAll(async () => {
    api = await startApiDouble(executables, scratch, ['--clan-members', String(CLAN_MEMBERS)]);
    setBackendSrv({ fetch: (request: BackendSrvRequest) => from(answer(request)) } as unknown as BackendSrv);
    // The panels name the data source through the dashboard's data source variable.
    const settings = instanceSettings('qelmira');
    setDataSourceSrv({
      getInstanceSettings: (ref: { uid?: string }) => (ref?.uid === '${datasource}' ? settings : undefined),
    } as unknown as DataSourceSrv);
    registerStandardTransformers();
    for (const { dashboard, values, datasource } of dashboards) {
      await fillVariables(dashboard.templating.list, values, (query: QelmiraVariableQuery) => datasource.metricFindQuery(query));
    }
  }, 120_000);

  afterAll(() => {
    api?.stop();
    rmSync(scratch, { recursive: true, force: true });
  });

  test('the variable queries give the profile\'s characters, the modes and the clan\'s members', () => {
    const [player, members] = dashboards;
    expect(player.values.character).toHaveLength(3);
    expect(player.values.mode).toBe('0');
    expect(members.values.groupId).toBe(CLAN_GROUP_ID);
    expect(members.values.member).toHaveLength(CLAN_MEMBERS);
    expect((members.values.member as string[]).every((value) => /^\d+:\d+$/.test(value))).toBe(true);
  });

  const panels = dashboards.flatMap((one) =>
    one.dashboard.panels.filter(({ type }: Json) => type !== 'row').map((panel: Json) => [`${one.dashboard.title}: ${panel.title}`, one, panel])
  );

  test.each(panels)(
    '%s: the frames its visualisation reads, and the fields its transformations, overrides and options name',
    async (_, one: Loaded, panel: Json) => {
      expect(Object.keys(VISUALISATIONS), 'a check of the panel type').toContain(panel.type);
      const sentBefore = sentQueries.length;
      let frames = await runPanel(one, panel);
      // Every field of the query went to the backend as numbers and ids.
      const sent = sentQueries.slice(sentBefore);
      expect(sent).toHaveLength(panel.targets.length);
      for (const query of sent) {
        expect(query).toMatchObject({ ...expectedTarget(query, one.values), activityMode: 0 });
      }
      const [target] = panel.targets;
      ANSWERS[target.queryType || 'activities'](frames, target);

      for (const transformation of (panel.transformations ?? []) as DataTransformerConfig[]) {
        const named = NAMED_FIELDS[transformation.id];
        expect(named, `a check of "${transformation.id}"`).toBeDefined();
        const present = names(frames);
        for (const name of named(transformation.options)) {
          expect(
            typeof name === 'string' ? present.includes(name) : present.some((n) => name.test(n)),
            `${transformation.id} of ${panel.title} names ${name}, among ${present.join(', ')}`
          ).toBe(true);
        }
        frames = await lastValueFrom(transformDataFrame([transformation], frames));
      }
      expect(names(frames)).toEqual(expect.arrayContaining(namesAfterTransformations(panel)));
      VISUALISATIONS[panel.type](frames);
    },
    120_000
  );
});
