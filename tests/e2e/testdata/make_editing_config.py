#!/usr/bin/env python3
"""Writes editing_config.txtpb, flooding_config.txtpb and flooding_bytes_config.txtpb: the MeasurementConfigs (protobuf text
format) that the fake measurement service hands out in the event-editing end-to-end tests. protoc --encode turns it into
the bytes served. Run from this folder after changing the program: python3 make_editing_config.py

The program, in script terms:
  var rc = require("internal.registerCallback"), logger = require("internal.eventLogger");
  rc("rename", function (e) {
    if (e.getParamValue("spin") != null) { while (true) {} }
    if (e.getEventName() == "level_up") {
      e.setEventName("level_done"); e.setParamValue("level", 8.9); return 1;
    }
    return 0;
  }, {type: "edit"});
  rc("bonus", function (e) {
    if (e.getEventName() == "level_done") logger("bonus", e.getTimestamp(), {coins: 5});
  }, {type: "create"});

The flooding program logs an error line in a loop for ever on every event:
  var rc = require("internal.registerCallback"), log = require("internal.logger");
  rc("flood", function (e) { while (true) { log.log(6, "flood") } }, {type: "create"});

The byte-flooding program logs a line of 1 Mi characters in a loop on every event:
  var rc = require("internal.registerCallback"), log = require("internal.logger");
  rc("flood", function (e) {
    var big = "x"; while (big.length < 1048576) { big = big + big }
    while (true) { log.log(6, big) }
  }, {type: "create"});
"""


def S(text):
    return {"type": 1, "string_value": text}


def N(number):
    return {"type": 2, "number_value": number}


def B(value):
    return {"type": 3, "boolean_value": value}


def op(name, *args):
    return {"type": 4, "function_name": str(name), "value": list(args)}


def get(name):
    return op(15, S(name))


def var(name, value):
    return [op(41, S(name)), op(3, S(name), value)]


def quote(*statements):
    return op(46, *statements)


def fn(params, *body):
    return op(51, S(""), quote(*[S(p) for p in params]), *body)


def call(receiver, method, *args):
    return op(2, get(receiver), S(method), op(7, *args))


def obj(*pairs):
    return op(8, *pairs)


EDIT = fn(["e"],
          op(22, op(29, call("e", "getParamValue", S("spin")), op(45)),
             quote(op(42, B(True), op(44), B(True), quote()))),
          op(22, op(12, call("e", "getEventName"), S("level_up")),
             quote(call("e", "setEventName", S("level_done")),
                   call("e", "setParamValue", S("level"), N(8.9)),
                   op(36, N(1)))),
          op(36, N(0)))
CREATE = fn(["e"],
            op(22, op(12, call("e", "getEventName"), S("level_done")),
               quote(op("logger", S("bonus"), call("e", "getTimestamp"),
                        obj(S("coins"), N(5))))))
PROGRAM = (var("rc", op("require", S("internal.registerCallback"))) +
           var("logger", op("require", S("internal.eventLogger"))) +
           [op("rc", S("rename"), EDIT, obj(S("type"), S("edit"))),
            op("rc", S("bonus"), CREATE, obj(S("type"), S("create")))])


FLOOD = fn(["e"], op(42, B(True), op(44), B(False),
                    quote(call("log", "log", N(6), S("flood")))))
FLOODING = (var("rc", op("require", S("internal.registerCallback"))) +
            var("log", op("require", S("internal.logger"))) +
            [op("rc", S("flood"), FLOOD, obj(S("type"), S("create")))])

FLOOD_BYTES = fn(["e"], *var("big", S("x")),
                 op(42, op(23, op(17, get("big"), S("length")), N(1048576)),
                    op(3, S("big"), op(0, get("big"), get("big"))), B(False), quote()),
                 op(42, B(True), op(44), B(False), quote(call("log", "log", N(6), get("big")))))
FLOODING_BYTES = (var("rc", op("require", S("internal.registerCallback"))) +
                  var("log", op("require", S("internal.logger"))) +
                  [op("rc", S("flood"), FLOOD_BYTES, obj(S("type"), S("create")))])


def text(entity, indent):
    pad = "  " * indent
    lines = [f"{pad}type: {entity['type']}"]
    if "function_name" in entity:
        lines.append(f"{pad}function_name: \"{entity['function_name']}\"")
    if "string_value" in entity:
        lines.append(f"{pad}string_value: \"{entity['string_value']}\"")
    if "number_value" in entity:
        lines.append(f"{pad}number_value: {entity['number_value']!r}")
    if "boolean_value" in entity:
        lines.append(f"{pad}boolean_value: {str(entity['boolean_value']).lower()}")
    for child in entity.get("value", []):
        lines.append(f"{pad}value {{")
        lines.append(text(child, indent + 1))
        lines.append(f"{pad}}}")
    return "\n".join(lines)


def write_config(file, heading, version, statements):
    """`heading`: the comment lines after the generator's name, as one text."""
    with open(file, "w") as out:
        out.write(heading)
        out.write(f"version: {version}\n")
        out.write("dynamic_event_editing {\n")
        for statement in statements:
            out.write("  instructions {\n" + text(statement, 2) + "\n  }\n")
        out.write("}\n")


write_config("editing_config.txtpb",
             "# Generated by make_editing_config.py: a configuration whose program renames\n"
             "# level_up and creates a bonus event (see the script there). The app ID line is\n"
             "# added by the test.\n", 41, PROGRAM)
write_config("flooding_config.txtpb",
             "# Generated by make_editing_config.py: a configuration whose program logs in a\n"
             "# loop on every event (see the script there). The app ID line is added by the\n"
             "# test.\n", 42, FLOODING)
write_config("flooding_bytes_config.txtpb",
             "# Generated by make_editing_config.py: a configuration whose program logs lines of\n"
             "# 1 Mi characters in a loop on every event (see the script there). The app ID line\n"
             "# is added by the test.\n", 43, FLOODING_BYTES)
