"""Scripts that the tests run in child processes, one file each."""
