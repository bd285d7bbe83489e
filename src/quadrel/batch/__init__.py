"""Many positions and games analysed at once: on every core of this machine (a
process pool) or on a Dask cluster, with the same output whatever runs it.

- :mod:`.items`: the positions and game records to analyse, read from text
  as it comes;
- :mod:`.tasks`: the unit a worker runs, one position from the snapshot;
- :mod:`.pool` and :mod:`.cluster`: where the tasks run;
- :mod:`.reports`: what comes back, and its JSON lines;
- :mod:`.order`: the reports put together in the items' order;
- :mod:`.learnt`: what the tasks learnt, merged into the AI data;
- :mod:`.stream`: a run, its items taken as it goes within a window;
- :mod:`.runner`: the batch itself (:class:`Batch`, :func:`analyse_many`).
"""

from .items import GameRecord, PositionItem, Turn, parse_items
from .pool import default_jobs
from .reports import GameReport, MoveReport, PositionReport
from .runner import AnalysisIncomplete, Batch, ItemFailure, analyse_many

__all__ = [
    "AnalysisIncomplete",
    "Batch",
    "GameRecord",
    "GameReport",
    "ItemFailure",
    "MoveReport",
    "PositionItem",
    "PositionReport",
    "Turn",
    "analyse_many",
    "default_jobs",
    "parse_items",
]
