import { DataSourcePlugin } from '@grafana/data';

import { ConfigEditor } from './components/ConfigEditor';
import { QueryEditor } from './components/QueryEditor';
import { DataSource } from './datasource';
import { QelmiraOptions, QelmiraQuery, QelmiraSecureJsonData } from './types';

export const plugin = new DataSourcePlugin<DataSource, QelmiraQuery, QelmiraOptions, QelmiraSecureJsonData>(
  DataSource
)
  .setConfigEditor(ConfigEditor)
  .setQueryEditor(QueryEditor);
