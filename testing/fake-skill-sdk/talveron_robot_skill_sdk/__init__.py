"""A stand-in for the robot skill SDK in the pilot's tests.

Only the worker module exists: ``python -m talveron_robot_skill_sdk.worker
--skill-dir <dir>`` speaks the pilot's worker protocol as the JSON file
``fake_worker.json`` in the skill folder scripts it (see worker.py).
"""

__version__ = "0.1.0"
