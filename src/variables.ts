import { CustomVariableSupport, DataQueryRequest, DataQueryResponse } from '@grafana/data';
import { from, map, Observable } from 'rxjs';

import { VariableQueryEditor } from './components/VariableQueryEditor';
import type { DataSource } from './datasource';
import { QelmiraVariableQuery } from './types';

/**
 * A query variable of this data source lists a profile's characters (text the class name, value
 * the id) or the activity modes (text the mode's name, value its number).
 */
export class QelmiraVariableSupport extends CustomVariableSupport<DataSource, QelmiraVariableQuery> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: DataSource) {
    super();
  }

  query(request: DataQueryRequest<QelmiraVariableQuery>): Observable<DataQueryResponse> {
    return from(this.datasource.metricFindQuery(request.targets[0], { scopedVars: request.scopedVars })).pipe(
      map((data) => ({ data }))
    );
  }
}
