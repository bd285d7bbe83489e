"""What every test may use: a fixture that starts the process's AI data
afresh. (The tests import the reference model and their helpers by name:
pytest puts this folder on the import path, see pyproject.toml.)"""

import pytest

import quadrel


@pytest.fixture
def fresh_ai_data():
    """The process's AI data started afresh (new keys, an empty table, no
    memory limit), and again afterwards, whatever the test did."""
    quadrel.set_table_limit(None)
    quadrel.start_fresh()
    yield
    quadrel.set_table_limit(None)
    quadrel.start_fresh()
