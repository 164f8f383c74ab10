// Stand-ins for what Grafana gives a data source and its dashboards: the instance settings, the
// template service, a panel's data request and the standard transformations.
import {
  DataQueryRequest,
  DataSourceInstanceSettings,
  dateMath,
  MetricFindValue,
  rangeUtil,
  ScopedVars,
  standardTransformers,
  standardTransformersRegistry,
  TransformerRegistryItem,
} from '@grafana/data';
import { TemplateSrv } from '@grafana/runtime';

import { QelmiraOptions } from '../../../src/types';

/** The settings Grafana hands the data source of this plugin, under the uid given. */
export function instanceSettings(uid: string): DataSourceInstanceSettings<QelmiraOptions> {
  return {
    id: 1,
    uid,
    type: 'tarrowin-qelmira-datasource',
    name: 'Qelmira',
    access: 'proxy',
    readOnly: false,
    jsonData: {},
    meta: { id: 'tarrowin-qelmira-datasource' },
    getRef: () => ({ type: 'tarrowin-qelmira-datasource', uid }),
  } as unknown as DataSourceInstanceSettings<QelmiraOptions>;
}

/**
 * Grafana's interpolation as far as this plugin uses it: `$name` and `${name}`, scoped variables
 * first, a multi-value variable joined with commas for "csv". The values are read at each call,
 * so a caller may fill them in later, as Grafana fills variables when a dashboard loads.
 */
export function fakeTemplateSrv(values: Record<string, string | string[]> = {}): TemplateSrv {
  return {
    getVariables: () => Object.keys(values).map((name) => ({ name })),
    replace: (target = '', scopedVars?: ScopedVars, format?: string) =>
      target.replace(/\$\{(\w+)\}|\$(\w+)/g, (whole: string, braced?: string, plain?: string) => {
        const name = (braced ?? plain)!;
        const value = scopedVars?.[name]?.value ?? values[name];
        if (value === undefined) {
          return whole;
        }
        return Array.isArray(value) ? (format === 'csv' ? value.join(',') : `{${value.join(',')}}`) : String(value);
      }),
    containsTemplate: (target?: string) => /\$\w+/.test(target ?? ''),
    updateTimeRange: () => {},
  } as unknown as TemplateSrv;
}

/** What a panel request needs of a bundled dashboard and of one of its panels. */
export interface PanelLike {
  id?: number;
  targets?: unknown[];
  interval?: string;
  maxDataPoints?: number;
}

// A panel of a dashboard about 1,000 pixels wide, which is the most points Grafana asks of it.
const PANEL_WIDTH = 1000;

/**
 * A panel's data request as Grafana's dashboard makes it: the dashboard's default time range, an
 * interval of at least the panel's "interval" that gives at most its points over that range.
 */
export function panelRequest(panel: PanelLike, time: { from: string; to: string }): DataQueryRequest {
  const from = dateMath.parse(time.from)!;
  const to = dateMath.parse(time.to, true)!;
  const range = { from, to, raw: time };
  const maxDataPoints = panel.maxDataPoints ?? PANEL_WIDTH;
  const { interval, intervalMs } = rangeUtil.calculateInterval(range, maxDataPoints, panel.interval);
  return {
    targets: panel.targets,
    range,
    scopedVars: {},
    requestId: `panel-${panel.id}`,
    interval,
    intervalMs,
    maxDataPoints,
  } as unknown as DataQueryRequest;
}

/** Grafana registers its standard transformations at start-up; here they run without editors. */
export function registerStandardTransformers() {
  const unique = new Map<string, (typeof standardTransformers)[keyof typeof standardTransformers]>();
  for (const transformer of Object.values(standardTransformers)) {
    unique.set(transformer.id, transformer);
  }
  standardTransformersRegistry.setInit(() =>
    [...unique.values()].map(
      (transformation) =>
        ({ id: transformation.id, name: transformation.name, transformation }) as unknown as TransformerRegistryItem<unknown>
    )
  );
}

/** A dashboard's variable as far as the bundled dashboards use them. */
export interface VariableLike {
  name: string;
  type: string;
  query?: unknown;
  includeAll?: boolean;
}

/**
 * The variables as Grafana fills them when a dashboard loads: constants and text boxes as
 * shipped, query variables from their queries in order, all values where "All" is offered,
 * else the first.
 */
export async function fillVariables(
  variables: VariableLike[],
  values: Record<string, string | string[]>,
  find: (query: never) => Promise<MetricFindValue[]>
): Promise<void> {
  for (const variable of variables) {
    if (variable.type === 'constant' || variable.type === 'textbox') {
      values[variable.name] = String(variable.query);
    }
  }
  for (const variable of variables.filter(({ type }) => type === 'query')) {
    const found = await find(variable.query as never);
    if (found.length === 0) {
      throw new Error(`the variable ${variable.name} has no values`);
    }
    values[variable.name] = variable.includeAll ? found.map(({ value }) => String(value)) : String(found[0].value);
  }
}
