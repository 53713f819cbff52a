// Event editing per event: handleEvent on an editing object whose program registered two edit
// callbacks (each reads and sets three parameters) and one create callback (logs one event). The
// reference is the engine storing the same event in its real database: the event logged through
// the analytics facade until the worker has written it to "raw_events", in batches of 1,000,
// in the same run and the same folder. Goal: editing an event costs at most writing it.
//
// A third case floods the log: a create callback writes 99 silent, monitorable lines through the
// logger module per event, each reaching the process's monitor and its health sample; an event
// counts once the monitor queue has done its work for it (what an upload waits for).
//
// TMPDIR chooses the folder of the database (the reference waits for the disk at each commit).
//
//   build-rel/bench/script_editing_bench
#include <benchmark/benchmark.h>

#include <string>

#include <nlohmann/json.hpp>

#include "bench/measurement_engine_bench.h"
#include "measurement/engine/apm_analytics.h"
#include "measurement/engine/zevoveverizuru.h"
#include "measurement/script/apmp_script_event_editing.h"
#include "measurement/storage/apm_monitor.h"
#include "tools/script_run.h"

namespace {

using Json = nlohmann::ordered_json;
using platform::Value;

constexpr int kBatch = 1000;

Json S(const std::string& s) {
  return Json{{"s", s}};
}
Json N(double n) {
  return Json{{"n", n}};
}
Json op(const std::string& name, Json args = Json::array()) {
  return Json{{"op", name}, {"args", std::move(args)}};
}
Json get(const std::string& name) {
  return op("15", {S(name)});
}
Json call(const std::string& receiver, const std::string& method, Json args) {
  return op("2", {get(receiver), S(method), op("7", std::move(args))});
}
Json fn(Json body) {
  Json args = {S(""), op("46", {S("e")})};
  for (auto& statement : body)
    args.push_back(std::move(statement));
  return op("51", std::move(args));
}

// An edit callback: reads three parameters and sets each to a value made from what it read.
Json editCallback(const std::string& suffix) {
  Json body = Json::array();
  for (const char* name : {"level", "score", "zone"}) {
    body.push_back(call("e", "setParamValue",
                        {S(name), op("0", {call("e", "getParamValue", {S(name)}),
                                           name == std::string("zone") ? S(suffix) : N(1)})}));
  }
  body.push_back(op("36", {N(1)}));
  return fn(std::move(body));
}

std::shared_ptr<APMPBProgram> program() {
  const Json createCallback =
      fn({op("logger",
             {S("bonus"), call("e", "getTimestamp", Json::array()), op("8", {S("coins"), N(5)})})});
  Json statements = {
      op("41", {S("rc")}),
      op("3", {S("rc"), op("require", {S("internal.registerCallback")})}),
      op("41", {S("logger")}),
      op("3", {S("logger"), op("require", {S("internal.eventLogger")})}),
      op("rc", {S("a"), editCallback("-a"), op("8", {S("type"), S("edit")})}),
      op("rc", {S("b"), editCallback("-b"), op("8", {S("type"), S("edit")})}),
      op("rc", {S("c"), createCallback, op("8", {S("type"), S("create")})}),
  };
  return lumora::scriptrun::programFromJson(statements);
}

platform::ValueMap parameters() {
  return {{Value("level"), Value(std::int64_t{7})},
          {Value("character"), Value("mage")},
          {Value("score"), Value(1250.5)},
          {Value("zone"), Value("zone-3")},
          {Value("_o"), Value("app")}};
}

void BM_HandleEventTwoEditsOneCreate(benchmark::State& state) {
  APMPScriptEventEditing editing;
  platform::ErrorPtr error;
  editing.loadProgram(*program(), &error);
  if (error) {
    state.SkipWithError("the program did not load");
    return;
  }
  const APMPEvent event = APMPEvent::initWithName("level_up", 1700000000.25, parameters());
  for (auto _ : state) {
    editing.handleEvent(event, &error);
    benchmark::DoNotOptimize(editing.eventContext().outputEvent.parameters.size());
  }
  if (error || !editing.hasEdits() || editing.eventContext().eventsToLog.size() != 1) {
    state.SkipWithError("the callbacks did not edit and create as expected");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleEventTwoEditsOneCreate)->Unit(benchmark::kMicrosecond);

// 99 lines a run: "log.silent.log(6, text)", a silent error the monitor only samples.
std::shared_ptr<APMPBProgram> loggingProgram() {
  Json loop =
      op("42", {op("23", {get("i"), N(99)}), op("3", {S("i"), op("0", {get("i"), N(1)})}),
                Json{{"b", false}}, op("46", {call("quiet", "log", {N(6), S("flooded line")})})});
  const Json createCallback = fn({op("41", {S("i")}), op("3", {S("i"), N(0)}), std::move(loop)});
  Json statements = {
      op("41", {S("rc")}),
      op("3", {S("rc"), op("require", {S("internal.registerCallback")})}),
      op("41", {S("quiet")}),
      op("3", {S("quiet"), op("17", {op("require", {S("internal.logger")}), S("silent")})}),
      op("rc", {S("c"), createCallback, op("8", {S("type"), S("create")})}),
  };
  return lumora::scriptrun::programFromJson(statements);
}

void BM_HandleEventLogging99MonitoredLines(benchmark::State& state) {
  bench::measurementScratchHome("lumora-editing-bench");
  const auto monitor = APMProcessMonitor();
  APMPScriptEventEditing editing;
  editing.setModuleCreator(
      [] { return std::make_shared<APMPMessageLoggerModule>(std::make_shared<APMPixieLogger>()); },
      "internal.logger");
  platform::ErrorPtr error;
  editing.loadProgram(*loggingProgram(), &error);
  if (error) {
    state.SkipWithError("the logging program did not load");
    return;
  }
  const APMPEvent event = APMPEvent::initWithName("level_up", 1700000000.25, parameters());
  for (auto _ : state) {
    editing.handleEvent(event, &error);
    monitor->waitForMonitorQueue();
  }
  if (error || !editing.isUsable()) state.SkipWithError("the program failed a run");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HandleEventLogging99MonitoredLines)->Unit(benchmark::kMicrosecond)->UseRealTime();

// ---- the reference: the engine writes the event

void BM_EngineWritesTheEvent(benchmark::State& state) {
  bench::startMeasurementEngine("lumora-editing-bench");
  platform::ValueMap p = parameters();
  p.erase(Value("_o"));
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i)
      APMAnalytics::logEventWithName("level_up", p);
    bench::afterQueuedEvents();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EngineWritesTheEvent)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
