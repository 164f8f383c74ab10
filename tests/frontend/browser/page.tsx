// A page of the plugin's own editors with @grafana/ui, for the browser test. Grafana's backend
// server is replaced by one that forwards resource calls to the test's bridge, which hands them
// to the real plugin executable.
import { DataSourceInstanceSettings, DataSourceSettings } from '@grafana/data';
import { BackendSrv, BackendSrvRequest, setBackendSrv, setTemplateSrv, TemplateSrv } from '@grafana/runtime';
import { GlobalStyles } from '@grafana/ui';
import React, { useMemo, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { from, Observable } from 'rxjs';

import { ConfigEditor } from '../../../src/components/ConfigEditor';
import { QueryEditor } from '../../../src/components/QueryEditor';
import { DataSource } from '../../../src/datasource';
import { QelmiraOptions, QelmiraQuery, QelmiraSecureJsonData } from '../../../src/types';

const RESOURCES = /^\/api\/datasources\/uid\/[^/]+\/resources\//;

async function forward(request: BackendSrvRequest) {
  const reply = await fetch(request.url.replace(RESOURCES, '/resources/'), {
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
setTemplateSrv({
  getVariables: () => [],
  replace: (target?: string) => target ?? '',
  containsTemplate: () => false,
  updateTimeRange: () => {},
} as unknown as TemplateSrv);

type Settings = DataSourceSettings<QelmiraOptions, QelmiraSecureJsonData>;

function Page() {
  const datasource = useMemo(
    () =>
      new DataSource({
        id: 1,
        uid: 'qelmira',
        type: 'tarrowin-qelmira-datasource',
        name: 'Qelmira',
        jsonData: {},
        meta: { id: 'tarrowin-qelmira-datasource' },
      } as unknown as DataSourceInstanceSettings<QelmiraOptions>),
    []
  );
  const [settings, setSettings] = useState({ id: 1, uid: 'qelmira', jsonData: {}, secureJsonFields: {} } as unknown as Settings);
  const [query, setQuery] = useState<QelmiraQuery>({ refId: 'A' });
  const { refId, ...model } = query;
  return (
    <div style={{ padding: 24, maxWidth: 720 }}>
      <GlobalStyles />
      <h3>Qelmira: data source settings</h3>
      <ConfigEditor options={settings} onOptionsChange={setSettings} />
      <h3>Query {refId}</h3>
      <QueryEditor datasource={datasource} query={query} onChange={setQuery} onRunQuery={() => {}} />
      <h5>Query model</h5>
      <pre data-testid="model">{JSON.stringify(model, null, 2)}</pre>
    </div>
  );
}

createRoot(document.getElementById('root')!).render(<Page />);
