#!/usr/bin/python3
"""Validates run records against the results' JSON Schema (draft 2020-12).

    validate_results.py SCHEMA RECORD...

Each record must be valid, and must hold exactly the fields the schema describes, so that the
schema cannot fall behind the record. Prints what is wrong and exits 1; prints nothing and exits
0 when every record is valid.
"""
import json
import sys

import jsonschema


def main():
    schema_file, records = sys.argv[1], sys.argv[2:]
    with open(schema_file, encoding="utf-8") as stream:
        schema = json.load(stream)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(
        schema, format_checker=jsonschema.Draft202012Validator.FORMAT_CHECKER)
    described = set(schema["properties"])
    failures = 0
    for name in records:
        with open(name, encoding="utf-8") as stream:
            record = json.load(stream)
        for error in validator.iter_errors(record):
            path = "/".join(str(part) for part in error.absolute_path)
            print(f"{name}: {path or '(record)'}: {error.message}")
            failures += 1
        if isinstance(record, dict):
            for field in sorted(set(record) - described):
                print(f"{name}: {field}: a field the schema does not describe")
                failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
