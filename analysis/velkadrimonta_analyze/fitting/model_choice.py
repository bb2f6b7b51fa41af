"""Which model the data support: each added term tested against the model without it.

The reduced chi-square alone always favours the larger model, and a term can take up an effect
it does not describe (a triplet term the afterpulses). So every term of a fitted model is tested
against the same model without it, on the same lags and weights: a term with fitted parameters by
the F-test of the nested pair, F = (chi2_without - chi2_with) / dk / (chi2_with / (n - k_with)),
which an overall scale of the errors (few cycles, correlated lags) leaves alone; the settings'
afterpulse term (+ap, no parameter) by the chi-square itself. Where the run has afterpulses, a model
without an afterpulse term leaves out a known effect of the detector: its other terms are judged
in its twin with the settings' term. The models needed for these tests and not asked for are
fitted to the mean curve for the choice only. Among the models whose every term is supported and
none of whose terms the settings rule out, the lowest AIC (chi2 + 2k) is the supported model.
"""

import dataclasses
import math

from scipy import stats

from ..theory import dark_states

ALPHA = 0.01  # a term with an F-test p-value below this is supported
FOUND = 2.0  # a term whose set value is 0 is "found" when the fit puts it this many errors above 0

RULE = (
    f"each added term against the same model without it, on the same lags and weights: terms with fitted "
    f"parameters by the F-test of the nested pair (supported at p < {ALPHA:g}), the settings' afterpulse term "
    "(+ap) by a lower chi-square; with afterpulses in the run a model without an afterpulse term is judged in its "
    "twin with the settings' term; among the models whose terms are all supported and allowed by the settings, "
    "the lowest AIC = chi2 + 2k"
)


def has_afterpulses(rep):
    return rep.ap_fraction > 0 and rep.ap_decay > 0


def terms_of(model):
    """The terms a model adds to one diffusion component, each with the model without it."""
    out = []
    if model.components == 2:
        out.append(("second component", dataclasses.replace(model, components=1)))
    if model.triplet:
        out.append(("triplet", dataclasses.replace(model, triplet=False)))
    if model.afterpulse:
        name = "afterpulses (set)" if model.afterpulse == "set" else "afterpulses (fitted)"
        out.append((name, dataclasses.replace(model, afterpulse="")))
    return out


def twin(model, rep):
    """The model the terms of `model` are judged in: with the settings' afterpulse term where the run has
    afterpulses and the model carries none."""
    if has_afterpulses(rep) and not model.afterpulse:
        return dataclasses.replace(model, afterpulse="set")
    return model


def needed(models, rep, species):
    """The models the tests need beyond those fitted: the twins and every model without one term, closed."""
    have = list(models)
    todo = list(models)
    while todo:
        model = todo.pop()
        wanted = [twin(model, rep)] + [without for _, without in terms_of(model)]
        for other in wanted:
            if other.components == 2 and species != 2:
                continue
            if other not in have:
                have.append(other)
                todo.append(other)
    return [m for m in have if m not in models]


@dataclasses.dataclass
class Entry:
    model: object
    chi2: float  # the weighted sum of squares
    parameters: int
    points: int
    asked: bool

    @property
    def aic(self):
        return self.chi2 + 2.0 * self.parameters

    @property
    def bic(self):
        return self.chi2 + self.parameters * math.log(self.points) if self.points > 0 else math.nan


def entry(model, fit, asked):
    """From a FitResult or a fit.json entry."""
    if isinstance(fit, dict):
        red, points, k = fit["chi2_reduced"], fit["points"], len(fit["parameters"])
    else:
        red, points, k = fit.chi2_reduced, fit.points, len(fit.names)
    red = red if red is not None else math.nan
    return Entry(model, red * max(1, points - k), k, points, asked)


def test_term(with_term, without):
    """(test, statistic, p, supported) of the term that `with_term` adds to `without`."""
    if not (math.isfinite(with_term.chi2) and math.isfinite(without.chi2)):
        return "none", None, None, None
    extra = with_term.parameters - without.parameters
    if extra <= 0:
        return "chi-square", without.chi2 - with_term.chi2, None, with_term.chi2 < without.chi2
    dof = with_term.points - with_term.parameters
    if dof <= 0 or with_term.chi2 <= 0:
        return "F", None, None, None
    f = max(0.0, (without.chi2 - with_term.chi2) / extra) / (with_term.chi2 / dof)
    p = float(stats.f.sf(f, extra, dof))
    return "F", f, p, p < ALPHA


def _error(fit, name):
    for errors in (fit.get("errors") or {}, fit.get("covariance_errors") or {}):
        e = errors.get(name)
        if e is not None and math.isfinite(e) and e > 0:
            return e
    return None


def set_zero_flags(key, fit, rep):
    """The terms the settings rule out that the fit finds: no dark state ever, no afterpulses when the run has
    none."""
    flags = []
    ruled_out = [] if dark_states.states(rep) else [("T", "triplet", "the simulator has no dark state")]
    if not has_afterpulses(rep):
        ruled_out.append(("Aap", "afterpulse", "the run has no afterpulses"))
    for name, term, why in ruled_out:
        if name not in fit["parameters"] or name in fit.get("unresolved", []):
            continue
        value, error = fit["values"][name], _error(fit, name)
        if error is None or value is None or value <= FOUND * error:
            continue
        cause = ""
        if term == "triplet" and has_afterpulses(rep) and "Aap" not in fit["values"]:
            cause = ": the term takes up the run's afterpulses, which this model leaves out"
        flags.append(
            {
                "model": key,
                "parameter": name,
                "value": value,
                "error": error,
                "errors_from_set": value / error,
                "text": f"{fit.get('name', key)} finds {name} = {value:.3g} +- {error:.2g} ({value / error:+.1f} "
                f"errors from the set 0), but {why}{cause}",
            }
        )
    return flags


def choose(fits, references, models, rep):
    """fit.json's model choice. fits: key -> fit.json entry of the models asked for; references: key ->
    FitResult of the models fitted for the choice only; models: every Model of both."""
    by_key = {m.key: m for m in models}
    entries = {}
    for key, fit in fits.items():
        if key in by_key:
            entries[by_key[key]] = entry(by_key[key], fit, True)
    for key, fit in references.items():
        entries[by_key[key]] = entry(by_key[key], fit, False)
    flags = []
    for key, fit in fits.items():
        if key in by_key:
            flags += set_zero_flags(key, fit, rep)
    flagged = {f["model"] for f in flags}
    rows, supported = [], []
    for model, e in entries.items():
        judged = twin(model, rep)
        judged_in = entries.get(judged, e)
        tests = []
        for term, without in terms_of(model):
            if judged != model and term.startswith("afterpulses"):
                continue
            if judged != model:
                without = twin(without, rep)
            base = entries.get(without)
            kind, statistic, p, ok = test_term(judged_in, base) if base else ("none", None, None, None)
            tests.append(
                {
                    "term": term,
                    "against": without.key,
                    "in": judged.key,
                    "test": kind,
                    "statistic": statistic,
                    "p": p,
                    "supported": ok,
                }
            )
        whole = all(t["supported"] for t in tests) and model.key not in flagged
        if judged != model:
            whole = False  # leaves out the run's afterpulses
        if whole and math.isfinite(e.aic):
            supported.append((e.aic, model))
        rows.append(
            {
                "model": model.key,
                "name": model.name,
                "asked": e.asked,
                "chi2": e.chi2,
                "parameters": e.parameters,
                "points": e.points,
                "aic": e.aic,
                "bic": e.bic,
                "terms": tests,
            }
        )
    supported.sort(key=lambda pair: pair[0])
    best = supported[0][1] if supported else None
    return {
        "criterion": RULE,
        "alpha": ALPHA,
        "models": rows,
        "supported": best.key if best else None,
        "supported_name": best.name if best else None,
        "flags": flags,
    }


def lines(choice):
    """The console's lines of the choice: which model the data support, the terms they do not, the flags."""
    if choice is None or len(choice["models"]) < 2:
        return [f"warning: {f['text']}" for f in (choice or {}).get("flags", [])]
    refused = []
    for row in choice["models"]:
        for t in row["terms"]:
            if t["supported"] is False and row["asked"]:
                names = {r["model"]: r["name"] for r in choice["models"]}
                against, judged = names.get(t["against"], t["against"]), names.get(t["in"], t["in"])
                how = f"p = {t['p']:.2g}" if t["p"] is not None else "no lower chi-square"
                where = "" if judged == row["name"] else f"with the run's afterpulses, {judged}"
                refused.append(f"{t['term']} in {row['name']} ({where}{' ' if where else ''}{how} against {against})")
    name = choice["supported_name"]
    head = f"the data support {name}" if name else "no model has every term supported"
    out = [f"model choice (each term against the model without it, F-test p < {ALPHA:g}; AIC among the supported): "
           f"{head}" + (f"; not supported: {', '.join(refused)}" if refused else "")]
    out += [f"warning: {f['text']}" for f in choice["flags"]]
    return out
