/*
 * Encodes agent report records as JSON and posts each one over HTTP to the configured server's
 * data port, then judges the answer's status. The three Send functions each build a record and
 * call Sender::sendTcp with a kind and a 404 rule. They only log the outcome and never return it.
 * Each sendTcp overload goes through the template sendRecord, which encodes the record and hands
 * the text to postReport. postReport makes one exchange that closes afterwards, is bounded by
 * kReportDeadline and discards the answer's body.
 */
#include "runtime/report_sender.h"

#include "models/json.h"
#include "runtime/http_client.h"
#include "base/log.h"
#include "runtime/sender.h"
#include "runtime/settings.h"
#include "base/text.h"

namespace qv {
namespace {

// Posts one encoded report and judges the answer. A client is made for this
// report alone: fresh connection, closed after the answer, no proxy, no
// redirect followed.
Error postReport(const std::string& server, const std::string& json, std::string_view kind,
                 bool accept404) {
  std::string host;
  // urlHost takes the host part of the server setting; the URL built from it below is used only in
  // the debug log line about a 404.
  if (Error err = urlHost(server, host)) {
    logf("sendTcp: unable to do HTTP POST: %s", err.text().c_str());
    return err;
  }
  std::string url = format("http://%s:%lld/api/v1/agent/%.*s", host.c_str(),
                           (long long)agentDataPort, int(kind.size()), kind.data());
  HttpRequest req;
  req.method = "POST";
  req.host = server;
  req.port = uint16_t(agentDataPort);
  req.target = "/api/v1/agent/" + std::string(kind);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json;
  req.closeAfter = true;
  HttpOptions options;
  options.deadline = kReportDeadline;
  options.body = BodyMode::discard;
  // One predicate serves twice: the exchange gets it as bodyFor, and the status check below uses
  // it, so both apply the same rule. For example, with accept404 false a 404 is refused by both.
  auto accepted = [accept404](int status) { return status == 200 || (accept404 && status == 404); };
  options.bodyFor = accepted;

  HttpResult r = httpExchange(req, options);
  // Without a status line the exchange failed before any answer, and its error is returned
  // unchanged.
  if (!r.gotStatus) {
    logf("sendTcp: unable to do HTTP POST: %s", r.err.text().c_str());
    return r.err;
  }
  if (!accepted(r.status)) {
    logf("sendTcp: HTTP POST failed with status: %s", r.statusText.c_str());
    return Error::of("HTTP POST failed: " + r.statusText);
  }
  // A 404 reaches this line only when accept404 is set; it is then treated as success.
  if (r.status == 404 && debugMode) logf("sendTcp: ignoring 404 on URL %s", url.c_str());
  // An error that follows an accepted status still fails the report.
  if (r.err) {
    logf("sendTcp: error reading response: %s", r.err.text().c_str());
    return r.err;
  }
  return {};
}

// Shared by the three sendTcp overloads; when encoding fails nothing is posted.
template <typename Record>
Error sendRecord(const Sender& s, const Record& record, std::string_view kind, bool accept404) {
  std::string json;
  if (Error err = writeJson(record, json)) {
    logf("sendTcp: unable to encode as json: %s", err.text().c_str());
    return err;
  }
  return postReport(s.Host, json, kind, accept404);
}

}  // namespace

Error Sender::sendTcp(const AgentReport& record, std::string_view kind, bool accept404) const {
  return sendRecord(*this, record, kind, accept404);
}

Error Sender::sendTcp(const AgentInstanceReport& record, std::string_view kind,
                      bool accept404) const {
  return sendRecord(*this, record, kind, accept404);
}

Error Sender::sendTcp(const AgentSourceInfoReport& record, std::string_view kind,
                      bool accept404) const {
  return sendRecord(*this, record, kind, accept404);
}

void SendAgentGraphsReport(const std::string& source, const std::vector<Graph>& graphs) {
  AgentReport record;
  record.Source = source;
  record.Graphs = graphs;
  // postReport has already logged its own "sendTcp:" line for a failure; this adds a line that
  // names the report.
  if (Error err = sender.sendTcp(record, "graphs", false))
    logf("error sending agent graphs report: %s", err.text().c_str());
  else if (debugMode)
    logLine("agent graphs report sent succesfully");
}

void SendAgentInstanceReport(const std::string& instanceId) {
  AgentInstanceReport record;
  record.Source = agentName;
  record.InstanceId = instanceId;
  if (Error err = sender.sendTcp(record, "instance", false))
    logf("error sending agent instance report: %s", err.text().c_str());
  else if (debugMode)
    logLine("agent instance report sent succesfully");
}

void SendAgentSourceInfoReport(const std::string& source, const SourceInfo& info) {
  AgentSourceInfoReport record;
  record.Source = source;
  record.Info = info;
  if (Error err = sender.sendTcp(record, "info", true))
    logf("error sending source info report: %s", err.text().c_str());
  else if (debugMode)
    logLine("source info report sent succesfully");
}

}  // namespace qv
