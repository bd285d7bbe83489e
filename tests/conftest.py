import os
import sys

# The tests import the reference model as a plain module from this folder.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
