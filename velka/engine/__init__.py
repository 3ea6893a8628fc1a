"""Engine of the framework: model wrapper, model predicates, device utilities, save strategies."""
