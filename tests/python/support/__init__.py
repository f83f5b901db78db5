"""What the Python tests share: the file writers (event_files), the reference decoding, the
hypothesis strategies, the run's environment (environment), scripts in child processes (children)
and what a test can see of its own process (processes).

pytest puts tests/python on sys.path (pyproject.toml); code outside the tests puts it there itself."""
