"""Batch jobs demo: opens a job seeded in the stand-in batch service, follows its status
until it completes and fetches its solution as JSON text and as a file.

Owns only this walk-through; the service's progress is played by the stand-in's test
controls (quovrapy._standin), since there is no remote service on this machine.
"""
import json
import os
import tempfile

from quovrapy import _standin
from quovrapy._batch import Batch
from quovrapy._qvr import QVR

STATUS_NAMES = {getattr(QVR, n): n for n in dir(QVR) if n.startswith("BATCH_")}

SOLUTION = {"SolutionInfo": {"Status": 2, "ObjVal": 42.0},
            "Vars": [{"VarName": "x", "X": 6.0}, {"VarName": "y", "X": 7.0}]}


def run():
    batch_id = "demo-job-1"
    _standin.define_batch(batch_id, QVR.BATCH_SUBMITTED)
    print(f"seeded job {batch_id!r} as submitted")

    with Batch(batch_id) as batch:
        print(f"opened {batch!r}, status {STATUS_NAMES[batch.BatchStatus]}")

        # The service works on the job: first it fails, we retry, then it completes.
        _standin.define_batch(batch_id, QVR.BATCH_FAILED, error_code=10001, error_message="worker lost")
        batch.update()
        print(f"after update: status {STATUS_NAMES[batch.BatchStatus]}, "
              f"error {batch.BatchErrorCode} {batch.BatchErrorMessage!r}")
        batch.retry()
        batch.update()
        print(f"retried: status {STATUS_NAMES[batch.BatchStatus]}")
        _standin.define_batch(batch_id, QVR.BATCH_COMPLETED, json=json.dumps(SOLUTION))
        batch.update()
        print(f"after update: status {STATUS_NAMES[batch.BatchStatus]}")

        solution = json.loads(batch.getJSONSolution())
        values = {v["VarName"]: v["X"] for v in solution["Vars"]}
        print(f"solution: objective {solution['SolutionInfo']['ObjVal']}, values {values}")

        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "solution.json")
            batch.writeJSONSolution(path)
            print(f"wrote {os.path.getsize(path)} bytes of JSON to a file")

        batch.discard()
        print(f"discarded the job at the service (registry status {_standin.batch_status(batch_id)})")
    print(f"closed: {batch!r}")


if __name__ == "__main__":
    run()
