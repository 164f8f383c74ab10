// Stand-ins for what Grafana gives a data source: its instance settings and the template service.
import { DataSourceInstanceSettings, ScopedVars } from '@grafana/data';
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
