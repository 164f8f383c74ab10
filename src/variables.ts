import {
  CustomVariableSupport,
  DataQueryRequest,
  DataQueryResponse,
  DataSourceApi,
  MetricFindValue,
  ScopedVars,
} from '@grafana/data';
import { from, map, Observable } from 'rxjs';

import { VariableQueryEditor } from './components/VariableQueryEditor';
import { ClanSearch, QelmiraOptions, QelmiraQuery, QelmiraVariableQuery } from './types';

/** The one call the variable support makes of the data source. */
export interface VariableValues {
  metricFindQuery(query: QelmiraVariableQuery, options?: { scopedVars?: ScopedVars }): Promise<MetricFindValue[]>;
}

/**
 * A query variable of this data source lists a profile's characters (text the class name, value
 * the id), the activity modes (text the mode's name, value its number) or a clan's members (text
 * the Bungie name, value "membershipType:membershipId").
 */
export class QelmiraVariableSupport extends CustomVariableSupport<
  DataSourceApi<QelmiraQuery, QelmiraOptions> & ClanSearch,
  QelmiraVariableQuery
> {
  editor = VariableQueryEditor;

  constructor(private readonly datasource: VariableValues) {
    super();
  }

  query(request: DataQueryRequest<QelmiraVariableQuery>): Observable<DataQueryResponse> {
    return from(this.datasource.metricFindQuery(request.targets[0], { scopedVars: request.scopedVars })).pipe(
      map((data) => ({ data }))
    );
  }
}
