"""Registry of velka_pro's algorithm classes, handed to the framework at import."""

from velka.algorithms import register_algorithms

# algorithm_name -> algorithm class
VELKA_PRO_ALGORITHMS: dict = {}

register_algorithms(VELKA_PRO_ALGORITHMS)
