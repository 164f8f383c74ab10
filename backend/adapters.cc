/*
 * Copies plugin protocol messages field by field into plain structs (FromProto) and back
 * (ToProto), with overload resolution picking the converter for nested messages. Request
 * converters hand the plugin context to its own overload, which in turn converts the user and the
 * instance settings when they are present. Maps, header lists and timestamps go through small
 * shared helpers. Data responses are the uneven pair: writing encodes the frames and fills in a
 * status, while reading leaves the frames as encoded bytes. The functions share no state, so calls
 * need no particular order.
 */
#include "backend/adapters.h"

#include <string>

namespace backend::adapters {
namespace {

constexpr int kStatusOk = 200;
constexpr int kStatusInternalError = 500;

Milliseconds FromEpochMs(std::int64_t ms) { return Milliseconds(std::chrono::milliseconds(ms)); }
// Returns the tick count of the time point, so the wire value is in milliseconds only as long as
// Milliseconds ticks in milliseconds.
std::int64_t ToEpochMs(Milliseconds time) { return time.time_since_epoch().count(); }

std::map<std::string, std::string> FromProtoMap(
    const google::protobuf::Map<std::string, std::string>& proto) {
  return {proto.begin(), proto.end()};
}

// Inserting into a protobuf map keeps the value of a key that is already there, so the target must
// start empty to become an exact copy; the callers pass maps of freshly built messages.
void ToProtoMap(const std::map<std::string, std::string>& values,
                google::protobuf::Map<std::string, std::string>* proto) {
  proto->insert(values.begin(), values.end());
}

Headers FromProtoHeaders(const google::protobuf::Map<std::string, pluginv2::StringList>& proto) {
  Headers headers;
  for (const auto& [name, list] : proto) {
    // Indexing creates the entry even when the list is empty, so a header without values is kept
    // rather than dropped.
    headers[name].assign(list.values().begin(), list.values().end());
  }
  return headers;
}

void ToProtoHeaders(const Headers& headers, google::protobuf::Map<std::string, pluginv2::StringList>* proto) {
  for (const auto& [name, values] : headers) {
    auto& list = (*proto)[name];
    list.mutable_values()->Assign(values.begin(), values.end());
  }
}

User FromProto(const pluginv2::User& proto) {
  return {.login = proto.login(), .name = proto.name(), .email = proto.email(), .role = proto.role()};
}

pluginv2::User ToProto(const User& user) {
  pluginv2::User proto;
  proto.set_login(user.login);
  proto.set_name(user.name);
  proto.set_email(user.email);
  proto.set_role(user.role);
  return proto;
}

DataQuery FromProto(const pluginv2::DataQuery& proto) {
  // An absent time range reads as a default message, so both ends become the epoch instead of
  // causing an error. The query's JSON is passed on unparsed.
  return {
      .refId = proto.refid(),
      .queryType = proto.querytype(),
      .maxDataPoints = proto.maxdatapoints(),
      .interval = std::chrono::milliseconds(proto.intervalms()),
      .timeRange = {.from = FromEpochMs(proto.timerange().fromepochms()),
                    .to = FromEpochMs(proto.timerange().toepochms())},
      .json = proto.json(),
  };
}

pluginv2::DataQuery ToProto(const DataQuery& query) {
  pluginv2::DataQuery proto;
  proto.set_refid(query.refId);
  proto.set_querytype(query.queryType);
  proto.set_maxdatapoints(query.maxDataPoints);
  proto.set_intervalms(query.interval.count());
  // The first mutable call creates the sub-message and the second returns the same one, so a
  // written query carries a time range even when both ends are zero.
  proto.mutable_timerange()->set_fromepochms(ToEpochMs(query.timeRange.from));
  proto.mutable_timerange()->set_toepochms(ToEpochMs(query.timeRange.to));
  proto.set_json(query.json);
  return proto;
}

}  // namespace

DataSourceInstanceSettings FromProto(const pluginv2::DataSourceInstanceSettings& proto) {
  return {
      .id = proto.id(),
      .uid = proto.uid(),
      .name = proto.name(),
      .url = proto.url(),
      .user = proto.user(),
      .database = proto.database(),
      .basicAuthEnabled = proto.basicauthenabled(),
      .basicAuthUser = proto.basicauthuser(),
      .jsonData = proto.jsondata(),
      .decryptedSecureJsonData = FromProtoMap(proto.decryptedsecurejsondata()),
      .updated = FromEpochMs(proto.lastupdatedms()),
      .apiVersion = proto.apiversion(),
  };
}

// Mirrors the FromProto above field by field. A field added to only one of the two is lost
// silently on a round trip.
pluginv2::DataSourceInstanceSettings ToProto(const DataSourceInstanceSettings& settings) {
  pluginv2::DataSourceInstanceSettings proto;
  proto.set_id(settings.id);
  proto.set_uid(settings.uid);
  proto.set_name(settings.name);
  proto.set_url(settings.url);
  proto.set_user(settings.user);
  proto.set_database(settings.database);
  proto.set_basicauthenabled(settings.basicAuthEnabled);
  proto.set_basicauthuser(settings.basicAuthUser);
  proto.set_jsondata(settings.jsonData);
  ToProtoMap(settings.decryptedSecureJsonData, proto.mutable_decryptedsecurejsondata());
  proto.set_lastupdatedms(ToEpochMs(settings.updated));
  proto.set_apiversion(settings.apiVersion);
  return proto;
}

PluginContext FromProto(const pluginv2::PluginContext& proto) {
  PluginContext context{
      .orgId = proto.orgid(),
      .pluginId = proto.pluginid(),
      .grafanaConfig = FromProtoMap(proto.grafanaconfig()),
      .pluginVersion = proto.pluginversion(),
      .userAgent = proto.useragent(),
      .apiVersion = proto.apiversion(),
  };
  // Sub-messages have presence: an absent user means the host itself made the call.
  if (proto.has_user()) {
    context.user = FromProto(proto.user());
  }
  // Reading an absent sub-message yields a default instance, so without this test the context
  // would hold settings with ID 0 and empty strings instead of none.
  if (proto.has_datasourceinstancesettings()) {
    context.dataSourceInstanceSettings = FromProto(proto.datasourceinstancesettings());
  }
  return context;
}

pluginv2::PluginContext ToProto(const PluginContext& context) {
  pluginv2::PluginContext proto;
  proto.set_orgid(context.orgId);
  proto.set_pluginid(context.pluginId);
  // Calling the mutable accessor is enough to mark the sub-message as present, so it must stay
  // inside the test; otherwise the reader's has_user would be true for a context without a user.
  if (context.user) {
    *proto.mutable_user() = ToProto(*context.user);
  }
  if (context.dataSourceInstanceSettings) {
    *proto.mutable_datasourceinstancesettings() = ToProto(*context.dataSourceInstanceSettings);
  }
  ToProtoMap(context.grafanaConfig, proto.mutable_grafanaconfig());
  proto.set_pluginversion(context.pluginVersion);
  proto.set_useragent(context.userAgent);
  proto.set_apiversion(context.apiVersion);
  return proto;
}

QueryDataRequest FromProto(const pluginv2::QueryDataRequest& proto) {
  QueryDataRequest request{.pluginContext = FromProto(proto.plugincontext()),
                           .headers = FromProtoMap(proto.headers())};
  request.queries.reserve(proto.queries_size());
  // Queries keep the order of the message. Each is found again by its refId, not by its position,
  // because replies are keyed by ref ID.
  for (const auto& query : proto.queries()) {
    request.queries.push_back(FromProto(query));
  }
  return request;
}

pluginv2::QueryDataRequest ToProto(const QueryDataRequest& request) {
  pluginv2::QueryDataRequest proto;
  *proto.mutable_plugincontext() = ToProto(request.pluginContext);
  ToProtoMap(request.headers, proto.mutable_headers());
  for (const auto& query : request.queries) {
    *proto.add_queries() = ToProto(query);
  }
  return proto;
}

CheckHealthRequest FromProto(const pluginv2::CheckHealthRequest& proto) {
  return {.pluginContext = FromProto(proto.plugincontext()), .headers = FromProtoMap(proto.headers())};
}

pluginv2::CheckHealthRequest ToProto(const CheckHealthRequest& request) {
  pluginv2::CheckHealthRequest proto;
  *proto.mutable_plugincontext() = ToProto(request.pluginContext);
  ToProtoMap(request.headers, proto.mutable_headers());
  return proto;
}

CallResourceRequest FromProto(const pluginv2::CallResourceRequest& proto) {
  return {
      .pluginContext = FromProto(proto.plugincontext()),
      .path = proto.path(),
      .method = proto.method(),
      .url = proto.url(),
      .headers = FromProtoHeaders(proto.headers()),
      .body = proto.body(),
  };
}

pluginv2::CallResourceRequest ToProto(const CallResourceRequest& request) {
  pluginv2::CallResourceRequest proto;
  *proto.mutable_plugincontext() = ToProto(request.pluginContext);
  proto.set_path(request.path);
  proto.set_method(request.method);
  proto.set_url(request.url);
  ToProtoHeaders(request.headers, proto.mutable_headers());
  proto.set_body(request.body);
  return proto;
}

CheckHealthResult FromProto(const pluginv2::CheckHealthResponse& proto) {
  // The cast carries the bare number over, here and in the opposite direction below, so both enums
  // must number their states alike; no value is mapped or rejected.
  return {.status = static_cast<HealthStatus>(proto.status()),
          .message = proto.message(),
          .jsonDetails = proto.jsondetails()};
}

pluginv2::CheckHealthResponse ToProto(const CheckHealthResult& result) {
  pluginv2::CheckHealthResponse proto;
  proto.set_status(static_cast<pluginv2::CheckHealthResponse::HealthStatus>(result.status));
  proto.set_message(result.message);
  if (!result.jsonDetails.empty()) {
    proto.set_jsondetails(result.jsonDetails);
  }
  return proto;
}

CallResourceResponse FromProto(const pluginv2::CallResourceResponse& proto) {
  return {.status = proto.code(), .headers = FromProtoHeaders(proto.headers()), .body = proto.body()};
}

pluginv2::CallResourceResponse ToProto(const CallResourceResponse& response) {
  pluginv2::CallResourceResponse proto;
  // The status goes out as it is: unlike a data response, a 0 here is not turned into 200.
  proto.set_code(response.status);
  ToProtoHeaders(response.headers, proto.mutable_headers());
  proto.set_body(response.body);
  return proto;
}

pluginv2::DataResponse ToProto(std::string_view refId, const DataResponse& response) {
  pluginv2::DataResponse proto;
  for (const auto& frame : response.frames) {
    Result<std::string> encoded;
    // The response is const, so filling in a missing ref ID takes a copy of the frame; frames that
    // have one are encoded without that copy.
    if (frame.refId.empty()) {
      Frame withRefId = frame;
      withRefId.refId = refId;
      encoded = EncodeArrow(withRefId);
    } else {
      encoded = EncodeArrow(frame);
    }
    if (!encoded) {
      // Starts from a fresh message, so frames already encoded and any error text of the response
      // itself are left out. If the second of three frames fails, the first is discarded and the
      // third is never tried.
      pluginv2::DataResponse failed;
      failed.set_error(Wrap("failed to encode data frame", encoded.error()).error().message);
      failed.set_status(kStatusInternalError);
      failed.set_errorsource("plugin");
      return failed;
    }
    proto.add_frames(std::move(*encoded));
  }
  proto.set_error(response.error);
  proto.set_errorsource(response.errorSource);
  const bool succeeded = response.error.empty();
  // The condition covers both tests: status 0 without an error becomes 200, status 0 with an error
  // stays 0 so that it is not reported as a success, and a status such as 404 is sent unchanged.
  proto.set_status(response.status == 0 && succeeded ? kStatusOk : response.status);
  return proto;
}

pluginv2::QueryDataResponse ToProto(const QueryDataResponse& response) {
  pluginv2::QueryDataResponse proto;
  auto& responses = *proto.mutable_responses();
  // Each answer is converted on its own under its map key, so an encoding failure marks that ref
  // ID alone and the others still go out.
  for (const auto& [refId, dataResponse] : response.responses)
    responses[refId] = ToProto(refId, dataResponse);
  return proto;
}

// Takes the status as sent, so a response written with status 0 and no error comes back as 200.
ReceivedDataResponse FromProto(const pluginv2::DataResponse& proto) {
  return {.frames = {proto.frames().begin(), proto.frames().end()},
          .error = proto.error(),
          .status = proto.status(),
          .errorSource = proto.errorsource()};
}

std::map<std::string, ReceivedDataResponse> FromProto(const pluginv2::QueryDataResponse& proto) {
  std::map<std::string, ReceivedDataResponse> responses;
  for (const auto& [refId, response] : proto.responses()) responses.emplace(refId, FromProto(response));
  return responses;
}

}  // namespace backend::adapters
