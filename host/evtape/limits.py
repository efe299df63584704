"""The process's own limits that a farm reaches: descriptors."""

import resource


def descriptors_raise():
    """The soft limit of open descriptors raised to the hard one: a phone
    holds a few (its shell's socket or pipes, its set-up's calls), and the
    usual soft limit of 1024 would stop a command on some hundreds of
    phones where the hard limit allows far more. select() is never used on
    them (poll is), so descriptors past 1024 are fine."""
    try:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard > soft:
            resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    except (OSError, ValueError):
        pass  # as it was: a limit this process may not change
