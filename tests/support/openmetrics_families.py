"""Reads a file in the OpenMetrics text format with the parser of the Debian
package python3-prometheus-client, which checks the format's grammar (names,
labels and values of every sample line, each family declared once before its
samples, the suffixes its type allows, '# EOF' last), and prints its families
as JSON: [{"name", "type", "unit", "help", "samples": [{"name", "labels",
"value"}]}]. A file the parser refuses: its reason on standard error, exit
status 1."""
import json
import sys

from prometheus_client.openmetrics.parser import text_string_to_metric_families

with open(sys.argv[1], encoding="utf-8") as exposition:
    text = exposition.read()
try:
    families = [{"name": f.name, "type": f.type, "unit": f.unit, "help": f.documentation,
                 "samples": [{"name": s.name, "labels": s.labels, "value": s.value} for s in f.samples]}
                for f in text_string_to_metric_families(text)]
except ValueError as refused:
    print(f"not OpenMetrics: {refused}", file=sys.stderr)
    sys.exit(1)
json.dump(families, sys.stdout)
