#pragma once

#include <memory>

#include "backend/result.h"
#include "backend/types.h"

// The roles an instance may take. An instance implements those it serves; the host
// layer finds them by type.
namespace backend {

class QueryDataHandler {
 public:
  virtual ~QueryDataHandler() = default;
  virtual Result<QueryDataResponse> QueryData(const QueryDataRequest& request) = 0;
};

class CheckHealthHandler {
 public:
  virtual ~CheckHealthHandler() = default;
  virtual Result<CheckHealthResult> CheckHealth(const CheckHealthRequest& request) = 0;
};

class CallResourceHandler {
 public:
  virtual ~CallResourceHandler() = default;
  virtual Result<> CallResource(const CallResourceRequest& request, const CallResourceResponseSender& sender) = 0;
};

// Every instance is disposable: the instance manager calls Dispose on one that a newer
// instance replaces, possibly while calls still run on it.
class Instance {
 public:
  virtual ~Instance() = default;
  virtual void Dispose() {}
};

using InstanceFactory =
    std::function<Result<std::shared_ptr<Instance>>(const DataSourceInstanceSettings& settings)>;

}  // namespace backend
