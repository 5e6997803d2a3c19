#!/usr/bin/env python3
"""Checks answers the station gave against its own OpenAPI document.

usage: check_openapi.py OPENAPI.json ANSWERS.json
ANSWERS is a list of {"method", "path", "status", "body"}; each body must match the schema the
document gives for that route, method and status (event bodies: the event stream's schema).
"""
import json
import sys

from jsonschema import Draft202012Validator


def schema_for(document, method, path, status):
    operation = document["paths"][path][method]
    response = operation["responses"].get(str(status))
    if response is None:
        raise KeyError(f"{method.upper()} {path}: status {status} is not described")
    if "$ref" in response:
        name = response["$ref"].rsplit("/", 1)[-1]
        response = document["components"]["responses"][name]
    content = response["content"]
    media = "text/event-stream" if path == "/api/v1/events" else "application/json"
    return content[media]["schema"]


def main():
    document = json.load(open(sys.argv[1]))
    answers = json.load(open(sys.argv[2]))
    Draft202012Validator.check_schema(
        {"$defs": document["components"]["schemas"]})
    failures = 0
    for answer in answers:
        schema = dict(schema_for(document, answer["method"], answer["path"], answer["status"]))
        # References point into the document's components: carry them along.
        schema["components"] = document["components"]
        errors = list(Draft202012Validator(schema).iter_errors(answer["body"]))
        for error in errors:
            failures += 1
            where = "/".join(str(p) for p in error.absolute_path)
            print(f"{answer['method'].upper()} {answer['path']} {answer['status']}: "
                  f"{where}: {error.message}")
    print(f"{len(answers)} answers checked, {failures} problems")
    return 1 if failures or not answers else 0


if __name__ == "__main__":
    sys.exit(main())
