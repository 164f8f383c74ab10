// A page of the plugin's own editors with @grafana/ui, for the browser test: the panel query
// editor, the annotation editor, the variable editor, the bundled dashboard's table panel and its
// Performance row, and the Clan activity dashboard.
// Grafana's backend server is replaced by one that forwards resource calls and data queries to
// the test's bridge, which hands them to the real plugin executable.
import {
  AnnotationEvent,
  AnnotationQuery,
  applyFieldOverrides,
  DataFrame,
  DataQueryRequest,
  DataSourceSettings,
  dateTime,
  MetricFindValue,
} from '@grafana/data';
import { BackendSrv, BackendSrvRequest, setBackendSrv, setTemplateSrv } from '@grafana/runtime';
import { Button, GlobalStyles, Table, useTheme2 } from '@grafana/ui';
import React, { useEffect, useMemo, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { from, lastValueFrom, Observable } from 'rxjs';
// Grafana loads uPlot's style sheet with its own; the time series need it to lay out.
import uPlotCss from 'uplot/dist/uPlot.min.css';

import { ConfigEditor } from '../../../src/components/ConfigEditor';
import { QueryEditor } from '../../../src/components/QueryEditor';
import { VariableQueryEditor } from '../../../src/components/VariableQueryEditor';
import dashboard from '../../../src/dashboards/activity-history.json';
import clanDashboard from '../../../src/dashboards/clan-activity.json';
import { DataSource } from '../../../src/datasource';
import { QelmiraOptions, QelmiraQuery, QelmiraSecureJsonData, QelmiraVariableQuery } from '../../../src/types';
import { QelmiraVariableSupport } from '../../../src/variables';
import { fakeTemplateSrv, instanceSettings, registerStandardTransformers } from '../support/grafana';
import { DashboardJson, DashboardPanels, rowPanels, withPanelConfig } from './panels';

const RESOURCES = /^\/api\/datasources\/uid\/[^/]+\/resources\//;

async function forward(request: BackendSrvRequest) {
  const url = request.url.startsWith('/api/ds/query') ? '/query' : request.url.replace(RESOURCES, '/resources/');
  const reply = await fetch(url, {
    method: request.method,
    body: request.data === undefined ? undefined : JSON.stringify(request.data),
  });
  const text = await reply.text();
  let data: unknown = text;
  try {
    data = JSON.parse(text);
  } catch {
    // Passed on as text, as Grafana does with a body that is not JSON.
  }
  if (!reply.ok) {
    throw { status: reply.status, data };
  }
  return { data, status: reply.status, ok: true };
}

setBackendSrv({ fetch: (request: BackendSrvRequest): Observable<unknown> => from(forward(request)) } as unknown as BackendSrv);

// The dashboard's variables: its constants as they ship, the others filled in below from the
// plugin, as Grafana fills them when the dashboard loads.
const variables: Record<string, string | string[]> = Object.fromEntries(
  dashboard.templating.list
    .filter(({ type }) => type !== 'datasource')
    .map(({ name, type, query }) => [name, type === 'constant' ? String(query) : ''])
);
setTemplateSrv(fakeTemplateSrv(variables));

const datasource = new DataSource(instanceSettings('qelmira'));

// The clan dashboard's variables, filled as its panels load, and a data source that reads them.
const clanValues: Record<string, string | string[]> = {};
const clanDatasource = new DataSource(instanceSettings('qelmira'), fakeTemplateSrv(clanValues));
registerStandardTransformers();
const performanceRow = rowPanels(dashboard as unknown as DashboardJson, 'Performance');

/** A data query as a dashboard runs it: the last 30 days, the dashboard's variables applied. */
function run(targets: QelmiraQuery[]): Promise<DataFrame[]> {
  const to = dateTime();
  const range = { from: dateTime(to).subtract(30, 'd'), to, raw: { from: 'now-30d', to: 'now' } };
  const request = { targets, range, scopedVars: {}, requestId: 'page', interval: '1m', intervalMs: 60_000 };
  return lastValueFrom(datasource.query(request as unknown as DataQueryRequest<QelmiraQuery>)).then(({ data }) => data);
}

// The dashboard's queries name the data source through its variable, which a page has no server to resolve.
function withoutDatasource<T extends { datasource?: unknown }>(query: T): Omit<T, 'datasource'> {
  const { datasource: _, ...rest } = query;
  return rest;
}

type Settings = DataSourceSettings<QelmiraOptions, QelmiraSecureJsonData>;

function PanelEditor() {
  const [settings, setSettings] = useState({ id: 1, uid: 'qelmira', jsonData: {}, secureJsonFields: {} } as unknown as Settings);
  const [query, setQuery] = useState<QelmiraQuery>({ refId: 'A' });
  const { refId, ...model } = query;
  return (
    <section data-testid="panel-editor">
      <h3>Qelmira: data source settings</h3>
      <ConfigEditor options={settings} onOptionsChange={setSettings} />
      <h3>Query {refId}</h3>
      <QueryEditor datasource={datasource} query={query} onChange={setQuery} onRunQuery={() => {}} />
      <h5>Query model</h5>
      <pre data-testid="model">{JSON.stringify(model, null, 2)}</pre>
    </section>
  );
}

/** Grafana's annotation page: the same query editor, the events the annotation yields. */
function AnnotationEditor() {
  const [target, setTarget] = useState<QelmiraQuery>({ refId: 'Anno' });
  const [events, setEvents] = useState<AnnotationEvent[]>();
  const showEvents = async () => {
    const annotation: AnnotationQuery<QelmiraQuery> = { name: 'Games', enable: true, iconColor: 'purple', target };
    const frames = await run([{ ...target, refId: 'Anno' }]);
    setEvents(await lastValueFrom(datasource.annotations!.processEvents!(annotation, frames)));
  };
  return (
    <section data-testid="annotation-editor">
      <h3>Annotation: Games</h3>
      <QueryEditor datasource={datasource} query={target} onChange={setTarget} onRunQuery={() => {}} />
      <Button onClick={showEvents}>Show events</Button>
      <pre data-testid="events">{events ? JSON.stringify(events) : ''}</pre>
    </section>
  );
}

/** Grafana's variable page: the editor and a preview of the values. */
function VariableEditor() {
  const [query, setQuery] = useState<QelmiraVariableQuery>({ refId: 'V' });
  const [values, setValues] = useState<MetricFindValue[]>([]);
  useEffect(() => {
    const support = new QelmiraVariableSupport(datasource);
    const request = { targets: [query], scopedVars: {} } as unknown as DataQueryRequest<QelmiraVariableQuery>;
    lastValueFrom(support.query(request)).then(({ data }) => setValues(data), () => setValues([]));
  }, [query]);
  return (
    <section data-testid="variable-editor">
      <h3>Variable</h3>
      <VariableQueryEditor datasource={datasource} query={query} onChange={setQuery} onRunQuery={() => {}} />
      <ul data-testid="variable-values">
        {values.map(({ text, value }) => (
          <li key={String(value)} data-value={String(value)}>
            {text}
          </li>
        ))}
      </ul>
    </section>
  );
}

type Panel = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

/** The bundled dashboard's table panel, its variables filled in first. */
function DashboardTable() {
  const theme = useTheme2();
  const panel = dashboard.panels.find(({ type }) => type === 'table') as Panel;
  const [frame, setFrame] = useState<DataFrame>();
  useEffect(() => {
    (async () => {
      const characterVariable = dashboard.templating.list.find(({ name }) => name === 'character')!;
      const characters = await datasource.metricFindQuery(characterVariable.query as QelmiraVariableQuery);
      variables.character = characters.map(({ value }) => String(value));
      variables.mode = '0';
      const [response] = await run(panel.targets.map((target: Panel) => withoutDatasource(target) as QelmiraQuery));
      setFrame(response);
    })();
  }, [panel]);
  const shown = useMemo(
    () =>
      frame &&
      applyFieldOverrides({
        data: [withPanelConfig(frame, panel)],
        fieldConfig: { defaults: {}, overrides: [] },
        replaceVariables: (value: string) => value,
        theme,
        timeZone: 'utc',
      })[0],
    [frame, panel, theme]
  );
  return (
    <section data-testid="dashboard-table" style={{ width: 1180, padding: 8 }}>
      <h4>
        {dashboard.title}: {panel.title}
      </h4>
      {shown ? (
        <Table data={shown} width={1160} height={300} initialSortBy={panel.options.sortBy} />
      ) : (
        <p>Loading</p>
      )}
    </section>
  );
}

function Page() {
  // The dashboards ask the plugin many queries at once: they load when asked, after the editors'
  // own calls, so that those do not wait behind them.
  const [dashboards, setDashboards] = useState(false);
  return (
    <div style={{ padding: 24 }}>
      <GlobalStyles />
      <style>{uPlotCss}</style>
      <div style={{ maxWidth: 720 }}>
        <PanelEditor />
        <AnnotationEditor />
        <VariableEditor />
      </div>
      <DashboardTable />
      <Button onClick={() => setDashboards(true)}>Load the dashboards</Button>
      {dashboards && (
        <>
          <DashboardPanels
            dashboard={dashboard as unknown as DashboardJson}
            values={variables}
            datasource={datasource}
            panels={performanceRow}
            testId="performance-row"
          />
          <DashboardPanels
            dashboard={clanDashboard as unknown as DashboardJson}
            values={clanValues}
            datasource={clanDatasource}
            panels={clanDashboard.panels}
            testId="clan-dashboard"
          />
        </>
      )}
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
